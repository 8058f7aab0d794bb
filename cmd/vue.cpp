/*
 * Runs the "vue" command: runVue hands the output printer to kr_vue::Vue2Webpack when -w has set
 * the webpack variable, and prints the command's help otherwise.
 */
#include "cmd/cmd.h"
#include "pkg/kr_vue/vue_to_webpack.h"

namespace cmd {

bool webpack = false;

namespace {

void runVue(cli::Command& c, const std::vector<std::string>&) {
  // Leaving out -w is no error: the help goes to the normal output and the handler returns. Extra
  // words on the line are ignored, since vueCmd sets no argument rule.
  if (!webpack) {
    c.Help(Out());
    return;
  }
  if (kr::Error err = kr_vue::Vue2Webpack(Out())) exitWithError(err);
}

}  // namespace

cli::Command vueCmd{
    .use = "vue",
    .short_desc = "vue",
    .long_desc =
        "Vue CLI helpers. -w writes webpack.config.js into the working folder\n"
        "(mode 0644): a shim that hands tools wanting a plain webpack\n"
        "configuration file (IDEs, linters) the configuration the Vue CLI service\n"
        "resolves, for VUE_CLI_CONTEXT (or the working folder) in the mode\n"
        "VUE_CLI_MODE (or NODE_ENV).\n"
        "\n"
        "An existing webpack.config.js (or anything of that name) is never\n"
        "overwritten: that is reported on standard error with exit status 1.\n"
        "Without -w this help is shown.",
    .example = "kr vue -w",
    .flags = {cli::BoolFlag(&webpack, "webpack", 'w', false, "webpack config file")},
    .run = runVue,
};

}  // namespace cmd
