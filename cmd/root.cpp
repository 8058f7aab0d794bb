/*
 * Assembles the command tree and runs the command line through it. The records are globals spread
 * over several sources, so they are linked at run time, when all of them have been constructed,
 * rather than during static initialization, whose order across sources is not fixed.
 */
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmd/cmd.h"

namespace cmd {

cli::Command rootCmd{
    .use = "kr",
    .short_desc = "Korvo is a tool for managing my personal development environment",
    .long_desc = "Korvo is a tool for managing my personal development environment\n"
                 "\n"
                 "Each command is one tool. What a command produces goes to standard\n"
                 "output; a failure is reported on standard error and ends with a\n"
                 "non-zero exit status. Every run makes sure ~/.korvo exists.",
    .example = "kr todo                 # the TODO, FIXME and ISSUE comments here\n"
               "kr help trim            # the help of one command",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(Out()); },
    .version = kVersion,
};

namespace {

// The command tree in registration order: each record and its parent.
struct Node {
  cli::Command* cmd;
  cli::Command* parent;
};

std::vector<Node> tree() {
  std::vector<Node> nodes = {
      {&bundleCmd, &rootCmd},
      {&ghCmd, &rootCmd},
      {&jsonCmd, &rootCmd},
      {&prettyCmd, &jsonCmd},
      {&mindmapCmd, &rootCmd},
      {&nodeCmd, &rootCmd},
      {&initCmd, &nodeCmd},
      {&rustCmd, &rootCmd},
      {&ngc, &rootCmd},
      {&todoCmd, &rootCmd},
      {&trimCmd, &rootCmd},
      {&vueCmd, &rootCmd},
      {&completionCmd, &rootCmd},
  };
  // Bound by reference, since the address stored must be that of the vector's element and not of a
  // loop copy.
  for (cli::Command& shell : completionShellCmds) nodes.push_back({&shell, &completionCmd});
  return nodes;
}

}  // namespace

int Execute(int argc, char** argv) {
  for (const Node& n : tree()) n.parent->AddCommand(n.cmd);
  // Drops the program name: "kr json pretty a.json" leaves json, pretty and a.json.
  std::vector<std::string> args(argv + 1, argv + argc);
  // The parser has reported its error on standard error already, in full.
  if (cli::Execute(rootCmd, args, Out())) return 1;
  return 0;
}

// std::exit still runs the functions registered with atexit, but destroys no local objects of the
// callers.
void exitWithError(const kr::Error& err) {
  printlnErr(err.message());
  std::exit(1);
}

}  // namespace cmd
