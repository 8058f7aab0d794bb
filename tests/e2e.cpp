/*
 * Runs programs as child processes and hands back what they wrote and how they ended. Both ways in
 * share spawn, which builds the environment, pipes and limits before exec: Run blocks, feeding
 * stdin and draining both outputs until they close or time runs out, while Process returns at once
 * and leaves a thread to collect output. That thread and the callers share the buffers and
 * end-of-file flags under mu_, with cv_ announcing each change. Scratch fills in a working
 * directory and HOME before using either.
 */
#include "tests/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

// Whoever receives this owns the three descriptors and must also reap pid.
struct Spawned {
  pid_t pid;
  int in, out, err;  // our ends of the child's standard streams
};

// All strings and pointer arrays are built before fork, because the child of a process with other
// threads may safely make only simple system calls until it execs.
Spawned spawn(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An entry without a value removes the inherited variable, which differs from setting it to an
  // empty string.
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is full, since a growing vector moves its strings and
  // would leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  // Our ends must not leak into children started later: a stray copy of in[1] would keep this
  // child's stdin from ever reaching end of file.
  for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // The file replaces the pipe, and is opened before the change of user and directory, so a
    // relative path counts from our own directory and our own rights apply.
    if (!options.stdin_path.empty()) {
      int fd = open(options.stdin_path.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
      close(fd);
    }
    // A limit of 0 means none is set.
    for (auto [resource, limit] : {std::pair{RLIMIT_FSIZE, options.file_size_limit},
                                   std::pair{RLIMIT_AS, options.address_space_limit}}) {
      rlimit rl{limit, limit};
      if (limit != 0 && setrlimit(resource, &rl) != 0) _exit(126);
    }
    if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    }
    // The user goes last: once root is given up, the groups can no longer be changed. When not
    // running as root the option has no effect.
    if (options.as_nobody && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, so program must be a path, and a relative one is resolved after
    // the chdir above. Status 127 means exec failed, 126 that a step before it did.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While we held a write end open, reading the child's output would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that has closed its stdin then fails with EPIPE instead of killing this
  // process; the setting is process-wide.
  signal(SIGPIPE, SIG_IGN);
  return {pid, in[1], out[0], err[0]};
}

// Death by signal follows the shell's convention: SIGKILL, 9, becomes 137.
int decodeStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  Spawned child = spawn(program, args, options);
  RunResult result;
  size_t written = 0;
  int inFd = child.in;
  if (options.stdin_data.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of more than the pipe holds could deadlock with a child that is itself
    // stuck writing output nobody is reading.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen || inFd >= 0) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({child.out, POLLIN, 0});
    if (errOpen) fds.push_back({child.err, POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Output read so far is kept on a timeout, and the status is 137 unless the child had already
    // ended.
    if (left.count() <= 0) {
      kill(child.pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (const auto& p : fds) {
      // Hang-ups count as well as data, since the read below is what turns them into end of file.
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t w = write(inFd, options.stdin_data.data() + written,
                          options.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // The child no longer reads, so the rest counts as written and the pipe gets closed;
        // EAGAIN just waits for the next poll.
        if (w < 0 && errno != EAGAIN) written = options.stdin_data.size();
        if (written == options.stdin_data.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r <= 0) {
        if (p.fd == child.out) outOpen = false;
        if (p.fd == child.err) errOpen = false;
        continue;
      }
      (p.fd == child.out ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }
  if (inFd >= 0) close(inFd);
  close(child.out);
  close(child.err);
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, where getrusage would mix in earlier ones.
  wait4(child.pid, &status, 0, &usage);
  result.status = decodeStatus(status);
  result.max_rss_kb = support::MaxRssKb(usage);
  return result;
}

// Stdin is closed at once, so stdin_data and timeout_seconds play no part here. The wake pipe must
// exist before the thread that polls it starts.
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const RunOptions& options) {
  Spawned child = spawn(program, args, options);
  close(child.in);
  pid_ = child.pid;
  out_ = child.out;
  err_ = child.err;
  if (pipe(wake_) != 0) throw std::runtime_error("pipe");
  reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() {
  if (Wait(0) == -1) {
    kill(pid_, SIGKILL);
    Wait(10000);
  }
  // A grandchild may still hold the output pipes open: stop reading anyway.
  if (write(wake_[1], "x", 1) < 0) {
  }
  // The thread must be gone before the descriptors it polls are closed.
  if (reader_.joinable()) reader_.join();
  for (int fd : {out_, err_, wake_[0], wake_[1]}) close(fd);
}

// mu_ is never held during poll or read, so callers can look at the buffers while the child is
// silent.
void Process::readLoop() {
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!outEof_) fds.push_back({out_, POLLIN, 0});
      if (!errEof_) fds.push_back({err_, POLLIN, 0});
    }
    if (fds.empty()) return;
    fds.push_back({wake_[0], POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is always pushed last, which is why back() finds it.
    if (fds.back().revents != 0) return;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      char buf[65536];
      ssize_t r = read(p.fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      if (r <= 0) {
        (p.fd == out_ ? outEof_ : errEof_) = true;
      } else {
        (p.fd == out_ ? outBuf_ : errBuf_).append(buf, static_cast<size_t>(r));
      }
      cv_.notify_all();
    }
  }
}

// Searches all of stdout since the start, so text printed before the call counts too. The wait
// also ends when both streams close, hence the second search to tell success from an ended
// program.
bool Process::WaitForOutput(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return outBuf_.find(text) != std::string::npos || (outEof_ && errEof_);
  }) && outBuf_.find(text) != std::string::npos;
}

std::string Process::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return outBuf_;
}

std::string Process::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return errBuf_;
}

// Once reaped, the pid may belong to another process.
void Process::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// Returns -1 if the child is still running at the deadline, without killing it, so it can be
// called again; a timeout of 0 checks just once. After reaping, the stored status is returned.
int Process::Wait(int timeout_ms) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decodeStatus(status);
      // Give the reader a moment to collect what the program wrote last.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return outEof_ && errEof_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult Scratch::Kr(const std::vector<std::string>& args, RunOptions options) const {
  if (options.cwd.empty()) options.cwd = work();
  // count also finds a HOME entry without a value, so a caller can run the program with HOME
  // unset.
  if (!options.env.count("HOME")) options.env["HOME"] = home();
  return Run(KR_BINARY, args, options);
}

std::unique_ptr<Process> Scratch::StartKr(const std::vector<std::string>& args,
                                          RunOptions options) const {
  if (options.cwd.empty()) options.cwd = work();
  if (!options.env.count("HOME")) options.env["HOME"] = home();
  return std::make_unique<Process>(KR_BINARY, args, options);
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed so that the caller's program can bind the port itself; -1 means failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Strips the 20-character stamp and the final newline: a stamped "boom" is 25 characters long, and
// 25 - 20 - 1 leaves 4. Any other shape comes back whole behind a prefix, so a failed comparison
// shows it.
std::string FatalMessage(const std::string& err) {
  const std::string stamp = "0000/00/00 00:00:00 ";  // 0 stands for a digit
  // The size test comes first because back() and the indexing below need a text longer than the
  // stamp.
  bool shaped = err.size() > stamp.size() && err.back() == '\n' &&
                err.find('\n') == err.size() - 1;
  for (size_t i = 0; shaped && i < stamp.size(); i++) {
    shaped = stamp[i] == '0' ? err[i] >= '0' && err[i] <= '9' : err[i] == stamp[i];
  }
  if (!shaped) return "not one fatal line: " + err;
  return err.substr(stamp.size(), err.size() - stamp.size() - 1);
}

}  // namespace e2e
