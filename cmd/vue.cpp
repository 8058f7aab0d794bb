#include "cmd/cmd.h"
#include "pkg/kr_vue/vue_to_webpack.h"

namespace cmd {

bool webpack = false;

namespace {

void runVue(cli::Command& c, const std::vector<std::string>&) {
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
    .flags = {cli::BoolFlag(&webpack, "webpack", 'w', false, "webpack config file")},
    .run = runVue,
};

}  // namespace cmd
