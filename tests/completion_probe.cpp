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

RunResult run(const std::vector<std::string>& args, const Scratch& scratch, const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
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
    case Shell::kBash32: return "bash";
    case Shell::kZsh: return "zsh";
    case Shell::kFish: return "fish";
  }
  return "?";
}

const char* ShellLabel(Shell shell) { return shell == Shell::kBash32 ? "bash 3.2" : ShellName(shell); }

std::string Offered(Shell shell, const std::string& script, const std::vector<std::string>& typed,
                    const Scratch& scratch) {
  const std::string file = scratch.root() + "/completion." + ShellName(shell);
  scratch.Write(file, script);
  const std::string folder = scratch.root() + "/probe-folder";
  scratch.Write(folder + "/" + kProbeFile, "");
  std::vector<std::string> args;
  // The registration line each script must end up making, checked first.
  std::string registration;
  switch (shell) {
    case Shell::kBash:
      // compopt works only while bash itself completes: the stand-in notes
      // whether the script turned the filename fallback off, and the probe
      // falls back as bash would.
      args = {"bash", "--norc", "-c",
              "compopt() { probe_opts+=\" $*\"; }\n"
              "source \"$1\" && complete -p kr && COMP_WORDS=(\"${@:2}\") && "
              "COMP_CWORD=$(($# - 2)) && _kr && printf '%s\\n' \"${COMPREPLY[@]}\" || exit 1\n"
              "cur=${COMP_WORDS[COMP_CWORD]}; if [[ $cur == = ]]; then cur=; fi\n"
              "if ((${#COMPREPLY[@]} == 0)) && [[ $probe_opts != *'+o default'* ]]; then compgen -f -- \"$cur\"; fi\n",
              "bash", file};
      registration = "complete -o default -F _kr kr\n";
      break;
    case Shell::kBash32:
      args = {"bash", "--norc", "-c",
              "enable -n compopt && source \"$1\" && complete -p kr && COMP_WORDS=(\"${@:2}\") && "
              "COMP_CWORD=$(($# - 2)) && _kr && printf '%s\\n' \"${COMPREPLY[@]}\"",
              "bash", file};
      registration = "complete -o filenames -F _kr kr\n";
      break;
    case Shell::kZsh:
      // Without an interactive shell compsys cannot run; stand-ins for the
      // helpers the script calls print what they would offer.
      args = {"zsh", "-f", "-c",
              "compdef() { print -r -- \"compdef $*\" }\n"
              "_describe() { local -a e; e=(\"${(@P)${@[-1]}}\"); print -rl -- \"${e[@]%%:*}\" }\n"
              "compadd() { [[ $1 == -- ]] && shift; print -rl -- \"$@\" }\n"
              "_files() { print -rl -- * }\n"
              "source \"$1\" || exit 1\n"
              "shift\n"
              "words=(\"$@\"); CURRENT=$#\n"
              "_kr\n",
              "zsh", file};
      registration = "compdef _kr kr\n";
      break;
    case Shell::kFish: {
      std::string line;
      for (const auto& w : typed) line += (line.empty() ? "" : " ") + w;
      RunResult r = run({"fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]", file, line},
                        scratch, folder);
      if (r.status != 0 || !r.err.empty()) return "probe failed: " + r.err;
      return words(r.out, "");
    }
  }
  if (shell == Shell::kZsh) {
    args.insert(args.end(), typed.begin(), typed.end());
  } else {
    // bash makes each "=" a word of its own ("--name=x" is "--name", "=",
    // "x"), as COMP_WORDBREAKS says.
    for (const std::string& word : typed) {
      size_t at = 0;
      for (size_t eq; (eq = word.find('=', at)) != std::string::npos; at = eq + 1) {
        if (eq > at) args.push_back(word.substr(at, eq - at));
        args.push_back("=");
      }
      if (at < word.size() || at == 0) args.push_back(word.substr(at));
    }
  }
  RunResult r = run(args, scratch, folder);
  if (r.status != 0 || !r.err.empty()) return "probe failed: " + r.err;
  if (r.out.rfind(registration, 0) != 0) return "probe failed: no \"" + registration + "\" in " + r.out;
  const std::string prefix = shell == Shell::kZsh ? typed.back() : "";
  return words(r.out.substr(registration.size()), prefix);
}

}  // namespace e2e
