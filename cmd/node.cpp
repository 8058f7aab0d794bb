#include "cmd/cmd.h"

namespace cmd {

cli::Command nodeCmd{
    .use = "node",
    .short_desc = "node",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(); },
};

}  // namespace cmd
