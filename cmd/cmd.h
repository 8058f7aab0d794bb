#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.h"
#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"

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

// Prints the error's text as one line on standard error and exits with
// status 1.
[[noreturn]] void exitWithError(const kr::Error& err);

// Standard output: what a command produces goes through it, and packages
// that print are handed it.
kr::Printer& Out();

// Standard error: why a command failed, or why it did not do what was
// asked.
kr::Printer& Err();

// Prints text as one line on standard output.
void println(const std::string& text);

// Prints text as one line on standard error, after what standard output
// holds so far, so that a terminal shows the two in the order they came.
void printlnErr(const std::string& text);

// Writes text to standard output as it is ("write standard output: reason").
kr::Error writeOut(std::string_view text);

// Makes the end of the run check that standard output took everything:
// if not, the run ends as exitOnWriteError says.
void WatchStdout();

// Ends the run as exitOnWriteError says when a write to standard output
// has failed already, so that nothing more is done for a reader that will
// not see it.
void stopOnWriteError();

// Ends the run after standard output could not be written: one line,
// "kr: write error: REASON", on standard error and status 1; only status 1
// when the reader has gone (a broken pipe).
[[noreturn]] void exitOnWriteError(int err);

}  // namespace cmd
