#pragma once

#include <string>
#include <vector>

#include "tests/e2e.h"

// Runs a completion script for kr in the real shell, as if the user had
// typed words and pressed TAB with the cursor at the end of the last word.
namespace e2e {

// kBash32 is bash as macOS ships it (3.2), which has no compopt: the probe
// runs bash with that builtin turned off.
enum class Shell { kBash, kBash32, kZsh, kFish };

// The shell's name, as `kr completion` takes it.
const char* ShellName(Shell shell);
// A name for messages: "bash 3.2" for kBash32.
const char* ShellLabel(Shell shell);

// The folder the probe completes in holds one file, notes.md: where the
// shell would offer filenames, "notes.md" is among the words offered.
inline constexpr char kProbeFile[] = "notes.md";

// The words the shell offers, sorted and joined by spaces; "" when it
// offers nothing at all. Filenames count as offered where the shell would
// fall back to them (bash through `complete -o default`, zsh through
// _files). The script is written below scratch. A failed probe returns
// "probe failed: " and what the shell said.
std::string Offered(Shell shell, const std::string& script, const std::vector<std::string>& words,
                    const Scratch& scratch);

}  // namespace e2e
