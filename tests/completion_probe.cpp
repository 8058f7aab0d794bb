#include "tests/completion_probe.h"

#include <algorithm>
#include <sstream>

namespace e2e {

namespace {

// One offered word per line (fish appends a tab and a description), sorted
// and joined; only words that start with prefix count, for zsh's stand-ins
// offer everything and leave the matching to compsys.
std::string words(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('\t'));
    if (!line.empty() && line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& w : out) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

RunResult run(const std::vector<std::string>& args, const Scratch& scratch) {
  RunOptions options;
  options.env["HOME"] = scratch.home();
  options.env["XDG_CONFIG_HOME"] = scratch.home() + "/.config";
  options.env["XDG_DATA_HOME"] = scratch.home() + "/.local/share";
  options.timeout_seconds = 60;
  return Run("/usr/bin/env", args, options);
}

}  // namespace

const char* ShellName(Shell shell) {
  switch (shell) {
    case Shell::kBash: return "bash";
    case Shell::kZsh: return "zsh";
    case Shell::kFish: return "fish";
  }
  return "?";
}

std::string Offered(Shell shell, const std::string& script, const std::vector<std::string>& typed,
                    const Scratch& scratch) {
  const std::string file = scratch.root() + "/completion." + ShellName(shell);
  scratch.Write(file, script);
  std::vector<std::string> args;
  // The registration line each script must end up making, checked first.
  std::string registration;
  switch (shell) {
    case Shell::kBash:
      args = {"bash", "--norc", "-c",
              "source \"$1\" && complete -p kr && COMP_WORDS=(\"${@:2}\") && "
              "COMP_CWORD=$(($# - 2)) && _kr && printf '%s\\n' \"${COMPREPLY[@]}\"",
              "bash", file};
      registration = "complete -o default -F _kr kr\n";
      break;
    case Shell::kZsh:
      // Without an interactive shell compsys cannot run; stand-ins for the
      // helpers the script calls print what they would offer.
      args = {"zsh", "-f", "-c",
              "compdef() { print -r -- \"compdef $*\" }\n"
              "_describe() { local -a e; e=(\"${(@P)${@[-1]}}\"); print -rl -- \"${e[@]%%:*}\" }\n"
              "compadd() { [[ $1 == -- ]] && shift; print -rl -- \"$@\" }\n"
              "_files() { }\n"
              "source \"$1\" || exit 1\n"
              "shift\n"
              "words=(\"$@\"); CURRENT=$#\n"
              "_kr\n",
              "zsh", file};
      registration = "compdef _kr kr\n";
      break;
    case Shell::kFish: {
      const std::string empty = scratch.root() + "/empty-folder";
      scratch.Write(empty + "/.keep", "");
      std::string line;
      for (const auto& w : typed) line += (line.empty() ? "" : " ") + w;
      return [&] {
        RunResult r = run({"fish", "--no-config", "-c",
                           "cd $argv[1]; and source $argv[2]; and complete -C $argv[3]", empty, file,
                           line},
                          scratch);
        if (r.status != 0 || !r.err.empty()) return "probe failed: " + r.err;
        return words(r.out, "");
      }();
    }
  }
  args.insert(args.end(), typed.begin(), typed.end());
  RunResult r = run(args, scratch);
  if (r.status != 0 || !r.err.empty()) return "probe failed: " + r.err;
  if (r.out.rfind(registration, 0) != 0) return "probe failed: no \"" + registration + "\" in " + r.out;
  const std::string prefix = shell == Shell::kZsh ? typed.back() : "";
  return words(r.out.substr(registration.size()), prefix);
}

}  // namespace e2e
