#include "pkg/kr/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "pkg/kr/file.h"
#include "pkg/kr/signals.h"

extern char** environ;

namespace kr {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::string> RunProcess(const std::vector<std::string>& argv,
                               const ProcessOptions& options, ProcessEnd* end) {
  ProcessEnd ignored;
  if (end == nullptr) end = &ignored;
  *end = ProcessEnd();
  if (argv.empty()) return Error("exec: no command");
  const bool capture = options.capture_output && !options.inherit_output;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Programs read the first entry of a name (getenv does), so an inherited
  // entry that an extra one overrides is left out rather than shadowed; of
  // several extra entries of one name the last wins.
  auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  auto overridden = [&](std::string_view kv, size_t from) {
    for (size_t i = from; i < options.extra_env.size(); i++) {
      if (nameOf(options.extra_env[i]) == nameOf(kv)) return true;
    }
    return false;
  };
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (!overridden(*e, 0)) env.push_back(*e);
  }
  for (size_t i = 0; i < options.extra_env.size(); i++) {
    if (!overridden(options.extra_env[i], i + 1)) {
      env.push_back(const_cast<char*>(options.extra_env[i].c_str()));
    }
  }
  env.push_back(nullptr);

  std::optional<StopSignalForwarder> forwarder;
  if (options.forward_stop_signals) {
    forwarder.emplace();
    if (StopSignal() != 0) return Error("interrupted");
  }

  int pipefd[2] = {-1, -1};
  if (capture) {
    // pipe2 is not on every POSIX system; the spawn happens on this thread,
    // so setting close-on-exec right after is enough here.
    if (::pipe(pipefd) != 0) return Error::FromErrno("pipe", "", errno);
    ::fcntl(pipefd[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.inherit_output) {
    // Descriptors 1 and 2 stay as they are.
  } else if (capture) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0 && forwarder) forwarder->Forward(pid);
  if (capture) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture) ::close(pipefd[0]);
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return Error("exec: " + Quote(argv[0]) + ": executable file not found in $PATH");
    }
    return Error("fork/exec " + argv[0] + ": " + std::strerror(rc));
  }

  std::string output;
  Error capture_failed;
  if (capture) {
    // Output that cannot be collected whole (too much of it, or a failed
    // read) stops the program: what it does next would not be seen.
    auto captured = ReadAll(pipefd[0], "output of " + argv[0], options.output_limit);
    if (captured.ok()) {
      output = std::move(*captured);
    } else {
      capture_failed = captured.error();
      ::kill(pid, SIGTERM);
    }
    ::close(pipefd[0]);
  }

  if (forwarder) forwarder->Ended(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno("wait", argv[0], errno);
  }
  if (capture_failed) return capture_failed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    end->status = 0;
    return output;
  }
  end->output = std::move(output);
  if (WIFEXITED(status)) {
    end->status = WEXITSTATUS(status);
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    end->status = 128 + WTERMSIG(status);
    return Error("signal: " + lower(strsignal(WTERMSIG(status))));
  }
  end->status = status;
  return Error("exit status " + std::to_string(status));
}

}  // namespace kr
