#include "pkg/kr_vue/vue_to_webpack.h"

#include <cerrno>

#include "pkg/kr/kr.h"

namespace kr_vue {

namespace {

constexpr char kWebpackConfig[] = "webpack.config.js";

}  // namespace

std::string WebpackShim() {
  // The line of two spaces is there on purpose; spelled out line by line so
  // that no editor trims it.
  return "\n"
         "// this file is for cases where we need to access the\n"
         "// webpack config as a file when using CLI commands.\n"
         "  \n"
         "const Service = require(\"@vue/cli-service/lib/Service\");\n"
         "\n"
         "let service = process.VUE_CLI_SERVICE;\n"
         "\n"
         "if (!service || process.env.VUE_CLI_API_MODE) {\n"
         "  service = new Service(process.env.VUE_CLI_CONTEXT || process.cwd());\n"
         "  service.init(process.env.VUE_CLI_MODE || process.env.NODE_ENV);\n"
         "}\n"
         "\n"
         "module.exports = service.resolveWebpackConfig();";
}

kr::Error Vue2Webpack(kr::Printer& out) {
  // A link counts by itself: a dangling one would otherwise lead the write
  // to a file outside the working directory.
  const kr::Error exists("webpack.config.js is already exist");
  if (kr::IsExistNoFollow(kWebpackConfig)) return exists;
  out.Println(std::string("write => ") + kWebpackConfig);
  // Whatever takes the name after the check, a link among them, is never
  // written through or replaced.
  kr::Error err = kr::WriteNewFile(kWebpackConfig, WebpackShim(), 0644);
  return err.code() == EEXIST ? exists : err;
}

}  // namespace kr_vue
