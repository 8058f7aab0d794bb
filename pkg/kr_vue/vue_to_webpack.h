#pragma once

#include <string>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"

namespace kr_vue {

// A webpack.config.js that hands tools wanting a plain webpack config file
// the configuration the Vue CLI service resolves (no trailing newline).
std::string WebpackShim();

// Writes WebpackShim() to webpack.config.js in the working directory (0644),
// after printing "write => webpack.config.js" on out. Refuses with
// "webpack.config.js is already exist" when that path may exist, a symbolic
// link there (even a dangling one) included.
kr::Error Vue2Webpack(kr::Printer& out);

}  // namespace kr_vue
