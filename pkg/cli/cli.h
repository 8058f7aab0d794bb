#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"

namespace cli {

// A flag local to one command, bound to a process-wide variable: a string
// flag to a std::string, a boolean flag to a bool. The default has the type
// of the target.
struct Flag {
  std::string name;    // long form, without "--"
  char shorthand = 0;  // one-letter form, without "-"; 0 for none
  std::string usage;   // one-line help
  std::variant<std::string*, bool*> target;
  std::variant<std::string, bool> def;
  // The words (no spaces or quotes) a shell offers when completing this
  // flag's value; filenames when empty, unless files is false.
  std::vector<std::string> values;
  // Whether a shell offers filenames for a value without a list of words:
  // not for a port number, say.
  bool files = true;

  bool IsBool() const { return std::holds_alternative<bool*>(target); }
};

// REQUIRES: target outlives every command the flag is given to.
Flag StringFlag(std::string* target, std::string name, char shorthand, std::string def,
                std::string usage, std::vector<std::string> values = {});
Flag BoolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage);
// f, for which a shell offers no filenames.
Flag WithoutFiles(Flag f);

// How many positional arguments a command takes.
struct ArgsRule {
  enum Kind { kAny, kExact, kAtMost } kind = kAny;
  int n = 0;
};
inline ArgsRule ExactArgs(int n) { return {ArgsRule::kExact, n}; }
inline ArgsRule MaximumNArgs(int n) { return {ArgsRule::kAtMost, n}; }

struct Command;
using Handler = std::function<void(Command&, const std::vector<std::string>&)>;

// One node of the command tree. Records are plain data: the command layer
// defines them as process-wide objects and links them with AddCommand.
struct Command {
  std::string use;         // usage line; its first word is the command's name
  std::string short_desc;  // one line, shown in the parent's listing
  std::string long_desc;   // shown at the top of the help; short_desc when empty
  // Lines of example use, shown in the help under "Examples:" indented by
  // two spaces; a line break separates them.
  std::string example;
  ArgsRule args;
  std::vector<Flag> flags;
  Handler run;
  bool hidden = false;     // left out of listings and completion
  // The words (no spaces or quotes) a shell offers for positional
  // arguments; filenames when empty.
  std::vector<std::string> valid_args;
  // When set, the command has the flag -v/--version, which prints
  // "NAME version VERSION" instead of running it.
  std::string version;

  Command* parent = nullptr;
  std::vector<Command*> children;
  // Set by the command's -h/--help and -v/--version flags, which join flags
  // when the command joins a tree or runs, unless flags of those names are
  // there already.
  bool help = false;
  bool show_version = false;

  std::string Name() const;
  // "kr json pretty": the names from the root down.
  std::string CommandPath() const;
  // Attaches child below this command, gives both their help flags and sets
  // the child's flags to their defaults.
  void AddCommand(Command* child);
  // Children sorted by name, the hidden ones left out.
  std::vector<const Command*> SortedChildren() const;
  // Flags sorted by name, as help and completion list them.
  std::vector<const Flag*> SortedFlags() const;
  // The help text: description, usage, examples, subcommands, flags.
  std::string HelpText() const;
  // Prints HelpText() on out.
  void Help(kr::Printer& out) const;
};

// Resolves the subcommand path in args (the process arguments without the
// program name), parses that command's flags, applies its argument rule and
// calls its handler; -h/--help prints the command's help on out instead,
// and so do -v/--version the version line. A root
// with subcommands also has, for the length of the call, the command "help
// [command]". Below a command that has subcommands, a word that names none
// of them is an error ("unknown command"), at any depth. A parse error is
// reported on standard error ("Error: ...", for an unknown command the
// names it may have meant, and a hint to run the command with --help) and
// returned; the handler has not run then.
kr::Error Execute(Command& root, const std::vector<std::string>& args, kr::Printer& out);

// The subcommands of cmd that word may have been meant for: those whose
// name is at most two edits away from it (letter case aside) or starts
// with it. Hidden commands and the help command are left out.
std::vector<std::string> SuggestionsFor(const Command& cmd, const std::string& word);

}  // namespace cli
