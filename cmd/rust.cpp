/*
 * Offers the rust command, which points Cargo at a registry mirror. The -r flag fills a global,
 * and runRust shows the help, turns the value down or calls AddUtscRegistry accordingly.
 */
#include "cmd/cmd.h"
#include "pkg/kr_rust/cargo_registry.h"

namespace cmd {

// Empty means that no registry was asked for, which leads to the help.
std::string registry;

namespace {

void runRust(cli::Command& c, const std::vector<std::string>&) {
  if (registry.empty()) {
    c.Help(Out());
    return;
  }
  // The keyword is "utsc" (case-sensitive) although the mirror is USTC's.
  // Another one changes nothing, which is no failure.
  if (registry != "utsc") {
    // The message goes to standard error, yet the handler returns normally, so Execute still gives
    // status 0. A failure in AddUtscRegistry ends with status 1 instead.
    printlnErr("unknown registry, only support utsc");
    return;
  }
  if (kr::Error err = kr_rust::AddUtscRegistry(Out())) exitWithError(err);
}

}  // namespace

cli::Command rustCmd{
    .use = "rust",
    .short_desc = "rust",
    .long_desc =
        "Rust toolchain settings. -r utsc points Cargo at USTC's mirror of the\n"
        "crates.io index (utsc is the only registry known, and the one to use) by\n"
        "adding [source.crates-io] and [source.ustc] to the configuration Cargo\n"
        "reads: ~/.cargo/config when it exists, ~/.cargo/config.toml otherwise.\n"
        "The \"write to\" line names the file.\n"
        "\n"
        "Everything already in the file is kept; a file that already uses the\n"
        "mirror is left as it is. A file that is not valid TOML or has source\n"
        "settings of its own, or a missing ~/.cargo folder, is reported on\n"
        "standard error with exit status 1. Without -r this help is shown.",
    .example = "kr rust -r utsc",
    .flags = {cli::StringFlag(&registry, "registry", 'r', "", "rust registry", {"utsc"})},
    .run = runRust,
};

}  // namespace cmd
