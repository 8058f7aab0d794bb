/*
 * Holds the node command, which only shows its help, and its init sub-command, which creates a
 * project folder through CreateNodeScaffold. The two are joined in the table in root.cpp, not
 * here.
 */
#include "cmd/cmd.h"
#include "pkg/kr_scaffold/scaffold_nodejs.h"

namespace cmd {

cli::Command nodeCmd{
    .use = "node",
    .short_desc = "node",
    .long_desc = "Node.js project tools.\n"
                 "\n"
                 "init scaffolds a TypeScript monorepo (pnpm, Nx, ESLint, Prettier, Vitest).",
    .example = "kr node init demo",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(Out()); },
};

namespace {

// Reads args[0] unchecked, relying on the ExactArgs(1) rule of initCmd.
void runInit(cli::Command&, const std::vector<std::string>& args) {
  kr_scaffold::ScaffoldError failed = kr_scaffold::CreateNodeScaffold(args[0], Out());
  // The step is tested before the error itself, so a successful result must never carry kFiles: it
  // would end the run as a failure.
  if (failed.step == kr_scaffold::ScaffoldError::kFiles) {
    // A refused or half-written workspace.
    exitWithError(failed.err.Wrap("error with: "));
  }
  // exitWithError does not return, so only failures of other steps get here; their text is printed
  // without the prefix.
  if (failed) exitWithError(failed.err);
}

}  // namespace

cli::Command initCmd{
    .use = "init [proj]",
    .short_desc = "init node project",
    .long_desc =
        "Init node project: create the folder PROJ holding an empty TypeScript\n"
        "monorepo (pnpm workspaces, Nx, ESLint, Prettier, Vitest, a Husky\n"
        "pre-commit hook) and an empty packages folder. PROJ may be a nested or\n"
        "absolute path; as given, it is also the package name.\n"
        "\n"
        "Each file is announced by a \"=> path\" line as it is written. A PROJ\n"
        "that exists already is refused (\"error with: dir PROJ already exists\"\n"
        "on standard error, exit status 1) and nothing is touched; a file that\n"
        "cannot be written stops the run the same way, the files before it kept.",
    .example = "kr node init demo\n"
               "cd demo && pnpm install",
    .args = cli::ExactArgs(1),
    .run = runInit,
};

}  // namespace cmd
