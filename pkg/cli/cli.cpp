#include "pkg/cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace cli {

namespace {

constexpr size_t kMinNamePadding = 11;

void bindDefault(Flag& f) {
  if (f.str != nullptr) *f.str = f.def;
  if (f.boolean != nullptr) *f.boolean = f.def == "true";
  f.changed = false;
}

bool parseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

std::string flagDisplay(const Flag& f) {
  std::string d;
  if (f.shorthand != 0) d = std::string("-") + f.shorthand + ", ";
  return d + "--" + f.name;
}

// The state of one parse: the command's flags plus the implicit help flag.
struct FlagSet {
  Command* cmd;
  bool help = false;

  Flag* byName(const std::string& name) {
    for (auto& f : cmd->flags) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  Flag* byShorthand(char c) {
    for (auto& f : cmd->flags) {
      if (f.shorthand == c) return &f;
    }
    return nullptr;
  }

  kr::Error set(Flag& f, const std::string& value) {
    if (f.IsBool()) {
      bool b = false;
      if (!parseBool(value, &b)) {
        return kr::Error("invalid argument " + kr::Quote(value) + " for \"" + flagDisplay(f) +
                         "\" flag: parsing " + kr::Quote(value) + ": invalid syntax");
      }
      *f.boolean = b;
    } else {
      *f.str = value;
    }
    f.changed = true;
    return kr::Error();
  }

  kr::Error setHelp(const std::string& value) {
    if (!parseBool(value, &help)) {
      return kr::Error("invalid argument " + kr::Quote(value) +
                       " for \"-h, --help\" flag: parsing " + kr::Quote(value) + ": invalid syntax");
    }
    return kr::Error();
  }

  kr::Error parseLong(const std::string& s, std::vector<std::string>& rest, size_t& i) {
    std::string name = s.substr(2);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return kr::Error("bad flag syntax: " + s);
    }
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = byName(name);
    if (f == nullptr) {
      if (name == "help") return setHelp(hasValue ? value : "true");
      return kr::Error("unknown flag: --" + name);
    }
    if (hasValue) return set(*f, value);
    if (f->IsBool()) return set(*f, "true");
    if (i < rest.size()) return set(*f, rest[i++]);
    return kr::Error("flag needs an argument: " + s);
  }

  kr::Error parseShort(const std::string& s, std::vector<std::string>& rest, size_t& i) {
    std::string shorthands = s.substr(1);
    while (!shorthands.empty()) {
      char c = shorthands[0];
      Flag* f = byShorthand(c);
      std::string value;
      std::string next;
      if (f == nullptr && c != 'h') {
        return kr::Error(std::string("unknown shorthand flag: '") + c + "' in -" + shorthands);
      }
      bool isBool = f == nullptr || f->IsBool();
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
      } else if (isBool) {
        value = "true";
        next = shorthands.substr(1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
      } else if (i < rest.size()) {
        value = rest[i++];
      } else {
        return kr::Error(std::string("flag needs an argument: '") + c + "' in -" + shorthands);
      }
      kr::Error err = f == nullptr ? setHelp(value) : set(*f, value);
      if (err) return err;
      shorthands = next;
    }
    return kr::Error();
  }

  // Parses args; what is not a flag is appended to positional.
  kr::Error parse(std::vector<std::string> args, std::vector<std::string>& positional) {
    size_t i = 0;
    while (i < args.size()) {
      std::string s = args[i++];
      if (s.size() < 2 || s[0] != '-') {
        positional.push_back(s);
        continue;
      }
      if (s == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      kr::Error err = s[1] == '-' ? parseLong(s, args, i) : parseShort(s, args, i);
      if (err) return err;
    }
    return kr::Error();
  }
};

// Whether the flag word s of cmd takes the following word as its value.
bool takesNextWord(const Command& cmd, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) {
    const Flag* f = cmd.LookupFlag(s.substr(2));
    return f != nullptr && !f->IsBool();
  }
  if (s.size() != 2) return false;
  for (const auto& f : cmd.flags) {
    if (f.shorthand == s[1]) return !f.IsBool();
  }
  return false;
}

// Index of the first word of args that is not a flag or a flag's value,
// or args.size() when there is none ("--" ends the search).
size_t firstWord(const Command& cmd, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") return args.size();
    if (s.size() >= 2 && s[0] == '-') {
      if (takesNextWord(cmd, s)) i++;
      continue;
    }
    return i;
  }
  return args.size();
}

Command* childNamed(const Command& cmd, const std::string& name) {
  for (Command* c : cmd.children) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

void reportError(const Command& cmd, const std::string& message) {
  std::string text = "Error: " + message + "\nRun '" + cmd.CommandPath() + " --help' for usage.\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Command helpCmd{
    .use = "help [command]",
    .short_desc = "Help about any command",
    .long_desc = "Help provides help for any command in the application.\n"
                 "Simply type kr help [path to command] for full details.",
    .args = {},
    .flags = {},
    .run =
        [](Command& self, const std::vector<std::string>& args) {
          Command* target = self.parent;
          for (const auto& word : args) {
            Command* next = target == nullptr ? nullptr : childNamed(*target, word);
            if (next == nullptr) {
              std::printf("Unknown help topic %s\n", ("[`" + word + "`]").c_str());
              self.parent->Help();
              return;
            }
            target = next;
          }
          if (target != nullptr) target->Help();
        },
};

}  // namespace

Flag StringFlag(std::string* target, std::string name, char shorthand, std::string def,
                std::string usage) {
  Flag f{std::move(name), shorthand, std::move(usage), std::move(def), target, nullptr, false};
  bindDefault(f);
  return f;
}

Flag BoolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  Flag f{std::move(name), shorthand, std::move(usage), def ? "true" : "false", nullptr, target,
         false};
  bindDefault(f);
  return f;
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent == nullptr ? Name() : parent->CommandPath() + " " + Name();
}

void Command::AddCommand(Command* child) {
  child->parent = this;
  for (auto& f : child->flags) bindDefault(f);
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

std::vector<Flag> Command::AllFlags() const {
  std::vector<Flag> out = flags;
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.usage = "help for " + Name();
  help.def = "false";
  static bool unused = false;
  help.boolean = &unused;
  out.push_back(help);
  std::sort(out.begin(), out.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return out;
}

const Flag* Command::LookupFlag(const std::string& name) const {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Command::HelpText() const {
  std::string out;
  std::string desc = long_desc.empty() ? short_desc : long_desc;
  while (!desc.empty() && std::isspace(static_cast<unsigned char>(desc.back()))) desc.pop_back();
  if (!desc.empty()) out += desc + "\n\n";

  auto subs = SortedChildren();
  out += "Usage:";
  if (run) {
    std::string line = (parent == nullptr ? "" : parent->CommandPath() + " ") + use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  if (!subs.empty()) out += "\n  " + CommandPath() + " [command]";

  if (!subs.empty()) {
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
  size_t width = 0;
  for (const Flag& f : AllFlags()) {
    std::string left = f.shorthand != 0 ? std::string("  -") + f.shorthand + ", --" + f.name
                                         : "      --" + f.name;
    if (!f.IsBool()) left += " string";
    std::string right = f.usage;
    if (f.IsBool() ? f.def == "true" : !f.def.empty()) {
      right += f.IsBool() ? " (default " + f.def + ")" : " (default \"" + f.def + "\")";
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

void Command::Help() const {
  std::string text = HelpText();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

kr::Error Execute(Command& root, const std::vector<std::string>& args) {
  if (!root.children.empty() && childNamed(root, "help") == nullptr) root.AddCommand(&helpCmd);

  Command* cmd = &root;
  std::vector<std::string> rest = args;
  while (!cmd->children.empty()) {
    size_t at = firstWord(*cmd, rest);
    if (at == rest.size()) break;
    Command* child = childNamed(*cmd, rest[at]);
    if (child == nullptr) {
      if (cmd->parent == nullptr) {
        kr::Error err("unknown command " + kr::Quote(rest[at]) + " for " + kr::Quote(cmd->CommandPath()));
        reportError(*cmd, err.message());
        return err;
      }
      break;
    }
    rest.erase(rest.begin() + static_cast<long>(at));
    cmd = child;
  }

  FlagSet fs{cmd};
  std::vector<std::string> positional;
  if (kr::Error err = fs.parse(rest, positional)) {
    reportError(*cmd, err.message());
    return err;
  }
  if (fs.help) {
    cmd->Help();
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
    cmd->run(*cmd, positional);
  } else {
    cmd->Help();
  }
  return kr::Error();
}

}  // namespace cli
