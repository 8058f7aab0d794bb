/*
 * Turns the words of a command line into a call of one command's handler, or into help, a version
 * line or an error. Execute walks down the tree by command name, dropping the names it uses, then
 * has the remaining words parsed against the flags of the command it reached. Flag values are
 * written straight into the variables the flags point to, where handlers read them, and they stay
 * set after the call. Errors in the command line go to standard error and back to the caller.
 * Commands are linked by plain pointers, so they must not move once they have joined a tree.
 */
#include "pkg/cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace cli {

namespace {

constexpr size_t kMinNamePadding = 11;

// target and def have to hold matching types: a string target with a bool default makes std::get
// throw std::bad_variant_access.
void bindDefault(const Flag& f) {
  if (auto* str = std::get_if<std::string*>(&f.target)) {
    **str = std::get<std::string>(f.def);
  } else {
    *std::get<bool*>(f.target) = std::get<bool>(f.def);
  }
}

// Accepts exactly these twelve spellings, so "yes" or "tRUE" is refused. *out is written on a
// match and keeps its old value otherwise.
bool parseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The comma operator stores the value first and then yields true, which here means that the
    // word was understood, not that the flag is on.
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// The flag of cmd with the long form name or, when name is empty, with the
// one-letter form shorthand; nullptr when there is none.
Flag* lookupFlag(Command& cmd, std::string_view name, char shorthand) {
  for (Flag& f : cmd.flags) {
    // A name that is given decides alone. An empty name with shorthand 0 would match the first
    // flag without a letter, so callers pass one of the two.
    if (name.empty() ? f.shorthand == shorthand : f.name == name) return &f;
  }
  return nullptr;
}

// Adds the flag name, bound to target, unless cmd has a flag of that name;
// without a one-letter form when a flag of cmd has taken shorthand.
void addDefaultFlag(Command& cmd, bool* target, const std::string& name, char shorthand) {
  // AddCommand comes through here again for each child it attaches to the same parent, so this
  // test also keeps the help flag from being added twice.
  if (lookupFlag(cmd, name, 0) != nullptr) return;
  if (lookupFlag(cmd, "", shorthand) != nullptr) shorthand = 0;
  // The flag points at a field of cmd itself, so a copy of cmd made afterwards would still set the
  // field of the original.
  cmd.flags.push_back(BoolFlag(target, name, shorthand, false, name + " for " + cmd.Name()));
}

// -h/--help on every command; -v/--version on one with a version.
void addDefaultFlags(Command& cmd) {
  addDefaultFlag(cmd, &cmd.help, "help", 'h');
  if (!cmd.version.empty()) addDefaultFlag(cmd, &cmd.show_version, "version", 'v');
}

// An empty Error means success. A string is stored as it is, without comparing it with the words
// in f.values. When a boolean cannot be read, its variable is left alone and the message names the
// flag in full, such as "-s, --str".
kr::Error setFlag(const Flag& f, const std::string& value) {
  if (auto* boolean = std::get_if<bool*>(&f.target)) {
    if (!parseBool(value, *boolean)) {
      std::string display = f.shorthand != 0 ? std::string("-") + f.shorthand + ", --" + f.name
                                              : "--" + f.name;
      return kr::Error("invalid argument " + kr::Quote(value) + " for \"" + display + "\" flag: parsing " +
                       kr::Quote(value) + ": invalid syntax");
    }
  } else {
    *std::get<std::string*>(f.target) = value;
  }
  return kr::Error();
}

// "--name", "--name=value", "--name value". i indexes the word after s in
// rest and moves past a value taken from there.
kr::Error parseLong(Command& cmd, const std::string& s, const std::vector<std::string>& rest, size_t& i) {
  std::string name = s.substr(2);
  // Refuses "---x" and "--=x", and so makes sure that the lookup below gets a name that is not
  // empty.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return kr::Error("bad flag syntax: " + s);
  }
  std::string value;
  bool hasValue = false;
  // Cuts at the first '=': "--name=a=b" gives the value "a=b", and "--name=" gives an empty value
  // that still counts as given.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  Flag* f = lookupFlag(cmd, name, 0);
  if (f == nullptr) return kr::Error("unknown flag: --" + name);
  if (hasValue) return setFlag(*f, value);
  // A boolean does not look at the following word: in "--str {}" the "{}" stays a positional
  // argument. Turning it off takes the form "--str=false".
  if (f->IsBool()) return setFlag(*f, "true");
  // The next word is taken whatever it looks like, even when it starts with '-'.
  if (i < rest.size()) return setFlag(*f, rest[i++]);
  return kr::Error("flag needs an argument: " + s);
}

// "-s", "-sav" (booleans run together), "-nvalue", "-n=value", "-n value".
kr::Error parseShort(Command& cmd, const std::string& s, const std::vector<std::string>& rest, size_t& i) {
  std::string shorthands = s.substr(1);
  // For "-sav" the rounds see "sav", "av" and "v", and the empty next then ends the loop. In
  // "-plinux" p is a string flag, so "linux" becomes its value and next stays empty.
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* f = lookupFlag(cmd, "", c);
    if (f == nullptr) {
      return kr::Error(std::string("unknown shorthand flag: '") + c + "' in -" + shorthands);
    }
    std::string value;
    std::string next;
    // Tested before the boolean case, or "-s=false" would turn s on and then fail on '=' as an
    // unknown letter.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
    } else if (f->IsBool()) {
      value = "true";
      next = shorthands.substr(1);
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
    } else if (i < rest.size()) {
      value = rest[i++];
    } else {
      return kr::Error(std::string("flag needs an argument: '") + c + "' in -" + shorthands);
    }
    if (kr::Error err = setFlag(*f, value)) return err;
    shorthands = next;
  }
  return kr::Error();
}

// Sets the flags of cmd named in args; what is not a flag is appended to
// positional.
kr::Error parseFlags(Command& cmd, const std::vector<std::string>& args,
                     std::vector<std::string>& positional) {
  size_t i = 0;
  while (i < args.size()) {
    // i already stands at the word after s when the parsers run, which is what lets them take a
    // value with rest[i++].
    const std::string& s = args[i++];
    // A lone "-" and an empty word count as positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    // Has to come before the test of s[1] below, which would send "--" to parseLong to be refused
    // as bad syntax. The words after it are taken over unread, so "-- -n" gives the argument "-n".
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    kr::Error err = s[1] == '-' ? parseLong(cmd, s, args, i) : parseShort(cmd, s, args, i);
    if (err) return err;
  }
  return kr::Error();
}

// Whether the flag word s of cmd takes the following word as its value.
bool takesNextWord(Command& cmd, const std::string& s) {
  // With '=' the value is in the word itself. A short form longer than two characters, such as
  // "-plinux", leaves f null and so answers false too, as does a flag that cmd does not know.
  if (s.find('=') != std::string::npos) return false;
  const Flag* f = nullptr;
  if (s.rfind("--", 0) == 0) {
    if (s.size() > 2) f = lookupFlag(cmd, s.substr(2), 0);
  } else if (s.size() == 2) {
    f = lookupFlag(cmd, "", s[1]);
  }
  return f != nullptr && !f->IsBool();
}

// Index of the first word of args that is not a flag or a flag's value,
// or args.size() when there is none ("--" ends the search).
size_t firstWord(Command& cmd, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") return args.size();
    if (s.size() >= 2 && s[0] == '-') {
      // Steps over the value: in "--host h pretty", with --host a string flag, h is skipped and
      // the result is 2. If the value is missing at the end, the loop just ends.
      if (takesNextWord(cmd, s)) i++;
      continue;
    }
    return i;
  }
  return args.size();
}

// Letter case counts. Hidden commands are found as well: hiding affects SortedChildren, not this
// lookup.
Command* childNamed(const Command& cmd, const std::string& name) {
  for (Command* c : cmd.children) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

void writeErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// "Error: MESSAGE", the names the user may have meant, and where to look.
void reportError(const Command& cmd, const std::string& message,
                 const std::vector<std::string>& suggestions = {}) {
  std::string text = "Error: " + message + "\n";
  if (!suggestions.empty()) {
    text += "\nDid you mean this?\n";
    for (const auto& name : suggestions) text += "\t" + name + "\n";
    text += "\n";
  }
  writeErr(text + "Run '" + cmd.CommandPath() + " --help' for usage.\n");
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The number of single-byte insertions, deletions and substitutions that
// turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
  // row[j] is the distance from the part of a read so far to the first j bytes of b, so one row
  // replaces the full table. Before a byte of a is read, that takes j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    // diagonal keeps the value that row[j - 1] had before this round overwrote it. From "jsno" to
    // "json" the result is 2, as two swapped letters cost two substitutions.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

kr::Error unknownCommand(const std::string& word, const Command& cmd) {
  return kr::Error("unknown command " + kr::Quote(word) + " for " + kr::Quote(cmd.CommandPath()));
}

// "help [command]": the help of the command that the words name below the
// parent, or the parent's help and a note on standard error when they name
// none.
void runHelp(Command& self, const std::vector<std::string>& args, kr::Printer& out) {
  // AddCommand has set parent to the root given to Execute, so without words the root's help is
  // printed.
  Command* target = self.parent;
  for (const auto& word : args) {
    Command* next = childNamed(*target, word);
    if (next == nullptr) {
      // The help shown instead is the product; the reason is not.
      writeErr("Unknown help topic " + kr::Quote(word) + "\n");
      self.parent->Help(out);
      return;
    }
    target = next;
  }
  target->Help(out);
}

}  // namespace

Flag StringFlag(std::string* target, std::string name, char shorthand, std::string def,
                std::string usage, std::vector<std::string> values) {
  // The braces fill Flag by position and depend on the order of its fields; files keeps its
  // default, true. bindDefault then writes to *target at once, so that string must already be
  // constructed.
  Flag f{std::move(name), shorthand, std::move(usage), target, std::move(def), std::move(values)};
  bindDefault(f);
  return f;
}

Flag BoolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  Flag f{std::move(name), shorthand, std::move(usage), target, def, {}};
  bindDefault(f);
  return f;
}

Flag WithoutFiles(Flag f) {
  f.files = false;
  return f;
}

// "bundle [dir]" gives "bundle"; without a space, find returns npos and the whole of use is the
// name.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent == nullptr ? Name() : parent->CommandPath() + " " + Name();
}

void Command::AddCommand(Command* child) {
  child->parent = this;
  addDefaultFlags(*this);
  addDefaultFlags(*child);
  // Writes the defaults a second time, after the flags were built. If two children share a
  // variable, the one attached last decides its starting value.
  for (const auto& f : child->flags) bindDefault(f);
  children.push_back(child);
}

std::vector<const Command*> Command::SortedChildren() const {
  std::vector<const Command*> out;
  for (const Command* c : children) {
    if (!c->hidden) out.push_back(c);
  }
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// The pointers lead into flags, so they hold good until a flag is added or removed.
std::vector<const Flag*> Command::SortedFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::string Command::HelpText() const {
  std::string out;
  std::string desc = long_desc.empty() ? short_desc : long_desc;
  while (!desc.empty() && std::isspace(static_cast<unsigned char>(desc.back()))) desc.pop_back();
  if (!desc.empty()) out += desc + "\n\n";

  auto subs = SortedChildren();
  out += "Usage:";
  // A command without a handler gets no usage line of its own, just the "[command]" form if it has
  // subcommands to list.
  if (run) {
    std::string line = (parent == nullptr ? "" : parent->CommandPath() + " ") + use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  if (!subs.empty()) out += "\n  " + CommandPath() + " [command]";

  std::string examples = example;
  while (!examples.empty() && std::isspace(static_cast<unsigned char>(examples.back()))) examples.pop_back();
  if (!examples.empty()) {
    out += "\n\nExamples:";
    size_t at = 0;
    for (;;) {
      size_t end = examples.find('\n', at);
      std::string line = examples.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // Empty lines are not indented, so they carry no trailing blanks. The last line has no line
      // break after it and is written before the loop is left.
      out += "\n" + (line.empty() ? line : "  " + line);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }

  if (!subs.empty()) {
    // The column fits the longest name but has at least 11 places. "bundle" has 6 letters, so 5
    // blanks fill it up and one more separates it from the description.
    size_t pad = kMinNamePadding;
    for (const Command* c : subs) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->short_desc;
    }
  }

  // Flag lines: "  -n, --name string", padded to a common column, then usage.
  std::vector<std::pair<std::string, std::string>> lines;
  // Width of the widest left part. If that is "  -p, --platform string" with 23 characters, "  -h,
  // --help" with 12 is followed by 23 - 12 + 3 = 14 blanks. The six blanks before a flag without a
  // letter match the length of "  -h, ", so the long names line up.
  size_t width = 0;
  for (const Flag* f : SortedFlags()) {
    std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name
                                          : "      --" + f->name;
    std::string right = f->usage;
    if (f->IsBool()) {
      if (std::get<bool>(f->def)) right += " (default true)";
    } else {
      left += " string";
      const std::string& def = std::get<std::string>(f->def);
      if (!def.empty()) right += " (default \"" + def + "\")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(left, right);
  }
  out += "\n\nFlags:";
  for (const auto& [left, right] : lines) {
    out += "\n" + left + std::string(width - left.size() + 3, ' ') + right;
  }
  if (!subs.empty()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

void Command::Help(kr::Printer& out) const { out.Print(HelpText()); }

kr::Error Execute(Command& root, const std::vector<std::string>& args, kr::Printer& out) {
  // A root without subcommands has not been through AddCommand, yet it needs --help too.
  addDefaultFlags(root);
  Command helpCmd{
      .use = "help [command]",
      .short_desc = "Help about any command",
      .long_desc = "Help provides help for any command in the application.\n"
                   "Simply type " + root.Name() + " help [path to command] for full details.",
      .run = [&out](Command& self, const std::vector<std::string>& words) { runHelp(self, words, out); },
  };
  const bool withHelp = !root.children.empty() && childNamed(root, "help") == nullptr;
  if (withHelp) {
    root.AddCommand(&helpCmd);
    // helpCmd is attached by now, so its own name is among these words.
    for (const Command* c : root.SortedChildren()) helpCmd.valid_args.push_back(c->Name());
  }
  // helpCmd ends with this call, so it leaves the tree with it.
  struct Detach {
    Command& root;
    const Command* help;
    // Runs on each return below and before helpCmd is destroyed, because detach is declared after
    // it. A null help stands for a helpCmd that was not attached, so nothing is removed.
    ~Detach() { std::erase(root.children, help); }
  } detach{root, withHelp ? &helpCmd : nullptr};

  Command* cmd = &root;
  std::vector<std::string> rest = args;
  // Goes one level down per round. It ends at a command without children, whose remaining words
  // are its arguments, or where no word is left, so that "json" alone runs json itself.
  while (!cmd->children.empty()) {
    size_t at = firstWord(*cmd, rest);
    if (at == rest.size()) break;
    Command* child = childNamed(*cmd, rest[at]);
    if (child == nullptr) {
      kr::Error err = unknownCommand(rest[at], *cmd);
      reportError(*cmd, err.message(), SuggestionsFor(*cmd, rest[at]));
      return err;
    }
    // Flags written before the name stay in rest and go to the command finally reached: "--help
    // bundle" shows the help of bundle.
    rest.erase(rest.begin() + static_cast<long>(at));
    cmd = child;
  }

  std::vector<std::string> positional;
  if (kr::Error err = parseFlags(*cmd, rest, positional)) {
    reportError(*cmd, err.message());
    return err;
  }
  // Tested before the argument rule, so "bundle a b --help" shows help although bundle takes one
  // argument. The field is not cleared afterwards: a later Execute on the same tree that ends here
  // shows help again.
  if (cmd->help) {
    cmd->Help(out);
    return kr::Error();
  }
  if (cmd->show_version) {
    out.Println(cmd->Name() + " version " + cmd->version);
    return kr::Error();
  }

  int n = static_cast<int>(positional.size());
  kr::Error argsErr;
  if (cmd->args.kind == ArgsRule::kExact && n != cmd->args.n) {
    argsErr = kr::Error("accepts " + std::to_string(cmd->args.n) + " arg(s), received " +
                        std::to_string(n));
  } else if (cmd->args.kind == ArgsRule::kAtMost && n > cmd->args.n) {
    argsErr = kr::Error("accepts at most " + std::to_string(cmd->args.n) + " arg(s), received " +
                        std::to_string(n));
  }
  if (argsErr) {
    reportError(*cmd, argsErr.message());
    return argsErr;
  }

  if (cmd->run) {
    // A Handler returns nothing, so a failure inside it does not reach the caller; the empty Error
    // below just means that the command line was accepted.
    cmd->run(*cmd, positional);
  } else {
    cmd->Help(out);
  }
  return kr::Error();
}

std::vector<std::string> SuggestionsFor(const Command& cmd, const std::string& word) {
  std::vector<std::string> out;
  // Every name starts with the empty string, so an empty word would otherwise suggest them all.
  if (word.empty()) return out;
  const std::string typed = lower(word);
  for (const Command* c : cmd.SortedChildren()) {
    const std::string name = c->Name();
    if (name == "help") continue;
    const std::string candidate = lower(name);
    // The two tests cover different slips: "bu" is four edits away from "bundle" but begins it,
    // while "jsno" does not begin "json" but is two edits away.
    if (editDistance(typed, candidate) <= 2 || candidate.starts_with(typed)) out.push_back(name);
  }
  return out;
}

}  // namespace cli
