/*
 * Builds the commands that print shell completion scripts. Each row of a table becomes one
 * sub-command during static initialization, and its handler runs the row's generator over rootCmd.
 * The generator runs only when the command does, so it sees the tree that Execute has assembled by
 * then. The parent command just shows its help.
 */
#include <cstdio>
#include <vector>

#include "cmd/cmd.h"
#include "pkg/cli/completion.h"

namespace cmd {

namespace {

using Generator = std::string (*)(const cli::Command&);

// One "completion SHELL" command per row: the shell, its script and how to
// load the script.
const struct {
  const char* shell;
  Generator generate;
  // Goes into the long help after a blank line, so a row neither starts nor ends with a line
  // break.
  const char* loading;
} kShells[] = {
    {"bash", cli::BashCompletion,
     "To load completions in the current shell session:\n\n"
     "\teval \"$(kr completion bash)\"\n\n"
     "To load them in every new session, add that line to ~/.bashrc\n"
     "(~/.bash_profile on macOS, whose Terminal starts login shells).\n"
     "It works in bash 3.2 (macOS's /bin/bash) too."},
    {"zsh", cli::ZshCompletion,
     "To load completions in every new session, save the script as _kr in a\n"
     "folder of $fpath before compinit runs, for example one of your own:\n\n"
     "\tmkdir -p ~/.zfunc && kr completion zsh > ~/.zfunc/_kr\n\n"
     "with this line in ~/.zshrc before compinit:\n\n"
     "\tfpath=(~/.zfunc $fpath)\n\n"
     "To load them in the current session (after compinit):\n\n"
     "\tsource <(kr completion zsh)"},
    {"fish", cli::FishCompletion,
     "To load completions in the current shell session:\n\n"
     "\tkr completion fish | source\n\n"
     "To load them in every new session:\n\n"
     "\tmkdir -p ~/.config/fish/completions &&\n"
     "\t  kr completion fish > ~/.config/fish/completions/kr.fish"},
};

std::vector<cli::Command> shellCommands() {
  std::vector<cli::Command> out;
  for (const auto& row : kShells) {
    // The handler outlives this loop, so it captures its own copy of the function pointer.
    const Generator generate = row.generate;
    // The handler drops writeOut's result because the printer keeps the error, where
    // checkStdoutAtExit looks for it.
    out.push_back(cli::Command{
        .use = row.shell,
        .short_desc = std::string("Generate the autocompletion script for ") + row.shell,
        .long_desc = std::string("Generate the autocompletion script for ") + row.shell + ".\n\n" + row.loading,
        .args = cli::ExactArgs(0),
        .run =
            [generate](cli::Command&, const std::vector<std::string>&) {
              (void)writeOut(generate(rootCmd));
            },
    });
  }
  return out;
}

}  // namespace

cli::Command completionCmd{
    .use = "completion",
    .short_desc = "Generate the autocompletion script for the specified shell",
    .long_desc = "Generate the autocompletion script for kr for the specified shell.\n"
                 "See each sub-command's help for details on how to use the generated script.",
    .example = "eval \"$(kr completion bash)\"\n"
               "kr completion zsh --help",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(Out()); },
};

// The command tree holds pointers to these elements, so the vector must not grow, shrink or be
// reassigned once Execute has built the tree.
std::vector<cli::Command> completionShellCmds = shellCommands();

}  // namespace cmd
