#include <cstdio>

#include "cmd/cmd.h"
#include "pkg/cli/completion.h"

namespace cmd {

namespace {

using Generator = std::string (*)(const cli::Command&);

// A handler that prints the script generate makes for the whole tree.
cli::Handler printScript(Generator generate) {
  return [generate](cli::Command&, const std::vector<std::string>&) {
    std::string script = generate(rootCmd);
    (void)writeOut(script);
  };
}

}  // namespace

cli::Command completionCmd{
    .use = "completion",
    .short_desc = "Generate the autocompletion script for the specified shell",
    .long_desc = "Generate the autocompletion script for kr for the specified shell.\n"
                 "See each sub-command's help for details on how to use the generated script.",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(); },
};

cli::Command completionBashCmd{
    .use = "bash",
    .short_desc = "Generate the autocompletion script for bash",
    .long_desc = "Generate the autocompletion script for bash.\n\n"
                 "To load completions in the current shell session:\n\n"
                 "\tsource <(kr completion bash)\n\n"
                 "To load them in every new session, add that line to ~/.bashrc.",
    .args = cli::ExactArgs(0),
    .run = printScript(cli::BashCompletion),
};

cli::Command completionZshCmd{
    .use = "zsh",
    .short_desc = "Generate the autocompletion script for zsh",
    .long_desc = "Generate the autocompletion script for zsh.\n\n"
                 "To load completions in every new session, save the script as _kr in a\n"
                 "folder of $fpath before compinit runs, for example:\n\n"
                 "\tkr completion zsh > \"${fpath[1]}/_kr\"\n\n"
                 "To load them in the current session (after compinit):\n\n"
                 "\tsource <(kr completion zsh)",
    .args = cli::ExactArgs(0),
    .run = printScript(cli::ZshCompletion),
};

cli::Command completionFishCmd{
    .use = "fish",
    .short_desc = "Generate the autocompletion script for fish",
    .long_desc = "Generate the autocompletion script for fish.\n\n"
                 "To load completions in the current shell session:\n\n"
                 "\tkr completion fish | source\n\n"
                 "To load them in every new session:\n\n"
                 "\tkr completion fish > ~/.config/fish/completions/kr.fish",
    .args = cli::ExactArgs(0),
    .run = printScript(cli::FishCompletion),
};

}  // namespace cmd
