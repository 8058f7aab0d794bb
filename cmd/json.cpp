#include "cmd/cmd.h"

namespace cmd {

cli::Command jsonCmd{
    .use = "json",
    .short_desc = "a set of json tools",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(); },
};

}  // namespace cmd
