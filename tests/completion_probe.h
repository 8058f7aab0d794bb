#pragma once

#include <string>
#include <vector>

#include "tests/e2e.h"

// Runs a completion script for kr in the real shell, as if the user had
// typed words and pressed TAB with the cursor at the end of the last word.
namespace e2e {

enum class Shell { kBash, kZsh, kFish };

const char* ShellName(Shell shell);

// The words the shell offers, sorted and joined by spaces: "" when it offers
// none of its own, where filename completion takes over (bash through
// `complete -o default`, zsh through _files, fish by itself: the probe runs
// fish in an empty folder). The script is written below scratch. A failed
// probe returns "probe failed: " and what the shell said.
std::string Offered(Shell shell, const std::string& script, const std::vector<std::string>& words,
                    const Scratch& scratch);

}  // namespace e2e
