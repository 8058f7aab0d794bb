#include "cmd/cmd.h"
#include "pkg/kr_rust/cargo_registry.h"

namespace cmd {

std::string registry;

namespace {

void runRust(cli::Command& c, const std::vector<std::string>&) {
  if (registry.empty()) {
    c.Help(Out());
    return;
  }
  // The keyword is "utsc" (case-sensitive) although the mirror is USTC's.
  if (registry != "utsc") {
    println("unknown registry, only support utsc");
    return;
  }
  if (kr::Error err = kr_rust::AddUtscRegistry(Out())) exitWithError(err);
}

}  // namespace

cli::Command rustCmd{
    .use = "rust",
    .short_desc = "rust",
    .flags = {cli::StringFlag(&registry, "registry", 'r', "", "rust registry", {"utsc"})},
    .run = runRust,
};

}  // namespace cmd
