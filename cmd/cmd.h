#pragma once

#include <string>
#include <vector>

#include "pkg/cli/cli.h"
#include "pkg/kr/error.h"

namespace cmd {

// Command records, one per source of this folder. The tree is assembled by
// Execute from the table in root.cpp.
extern cli::Command rootCmd;
extern cli::Command bundleCmd;
extern cli::Command ghCmd;
extern cli::Command jsonCmd;
extern cli::Command prettyCmd;
extern cli::Command mindmapCmd;
extern cli::Command nodeCmd;
extern cli::Command initCmd;
extern cli::Command rustCmd;
extern cli::Command ngc;
extern cli::Command todoCmd;
extern cli::Command trimCmd;
extern cli::Command vueCmd;
extern cli::Command completionCmd;
// "completion bash", "completion zsh", "completion fish".
extern std::vector<cli::Command> completionShellCmds;

// "VERSION (commit HASH)", written at build time (tools/version.cmake).
extern const char kVersion[];

// Builds the command tree, parses the process arguments and runs one
// handler. Returns the process exit status.
int Execute(int argc, char** argv);

// Prints the error's text as one line on standard output and exits with
// status 1.
[[noreturn]] void exitWithError(const kr::Error& err);

// Prints text as one line on standard output.
void println(const std::string& text);

}  // namespace cmd
