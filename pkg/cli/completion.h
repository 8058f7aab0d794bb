#pragma once

#include <string>

#include "pkg/cli/cli.h"

namespace cli {

// Shell completion scripts for the tree below root: subcommands at every
// level, each command's flags (long and one-letter forms), the words a flag
// or command lists for its values, and filename completion for the other
// positional arguments and flag values (none for a flag made WithoutFiles).
// Hidden commands are left out. The scripts are static: they hold the tree
// as it is when they are generated and never run the program. The bash
// script works in bash 3.2 too.

// For bash: defines _NAME and registers it with `complete`.
std::string BashCompletion(const Command& root);
// For zsh: a #compdef file for a folder of $fpath, which can also be sourced
// after compinit.
std::string ZshCompletion(const Command& root);
// For fish: `complete` rules, to be sourced.
std::string FishCompletion(const Command& root);

}  // namespace cli
