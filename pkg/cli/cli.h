#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/kr/error.h"

namespace cli {

// A flag local to one command, bound to a process-wide variable.
struct Flag {
  std::string name;       // long form, without "--"
  char shorthand = 0;     // one-letter form, without "-"; 0 for none
  std::string usage;      // one-line help
  std::string def;        // default value as text ("" or "false" for none)
  std::string* str = nullptr;  // bound variable of a string flag
  bool* boolean = nullptr;     // bound variable of a boolean flag
  bool changed = false;        // set by the parser when the flag was given

  bool IsBool() const { return boolean != nullptr; }
};

Flag StringFlag(std::string* target, std::string name, char shorthand, std::string def,
                std::string usage);
Flag BoolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage);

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
  ArgsRule args;
  std::vector<Flag> flags;
  Handler run;
  bool hidden = false;     // left out of listings and completion

  Command* parent = nullptr;
  std::vector<Command*> children;

  std::string Name() const;
  // "kr json pretty": the names from the root down.
  std::string CommandPath() const;
  // Attaches child below this command and sets its flags to their defaults.
  void AddCommand(Command* child);
  // Children sorted by name, the hidden ones left out.
  std::vector<const Command*> SortedChildren() const;
  // Flags as listed in help and completion: sorted by name, with "help".
  std::vector<Flag> AllFlags() const;
  // The help text: description, usage, subcommands, flags.
  std::string HelpText() const;
  // Writes HelpText() to standard output.
  void Help() const;
  // The flag named name (long form), or nullptr.
  const Flag* LookupFlag(const std::string& name) const;
};

// Resolves the subcommand path in args (the process arguments without the
// program name), parses that command's flags, applies its argument rule and
// calls its handler; -h/--help prints the command's help instead. A parse
// error is reported on standard error ("Error: ..." and a hint to run the
// command with --help) and returned; the handler has not run then.
kr::Error Execute(Command& root, const std::vector<std::string>& args);

}  // namespace cli
