#pragma once

#include <string>

#include "pkg/kr/error.h"

namespace kr_vue {

// A webpack.config.js that hands tools wanting a plain webpack config file
// the configuration the Vue CLI service resolves (no trailing newline).
std::string WebpackShim();

// Writes WebpackShim() to webpack.config.js in the working directory (0644),
// after printing "write => webpack.config.js". Refuses with
// "webpack.config.js is already exist" when that path may exist, a symbolic
// link there (even a dangling one) included.
kr::Error Vue2Webpack();

}  // namespace kr_vue
