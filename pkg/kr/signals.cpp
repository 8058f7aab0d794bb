/*
 * Holds the process-wide state behind two signal handlers: one unlinks registered temporary files
 * and ends the process, the other records a stop signal and relays it to a child. The handlers
 * read flags and table entries without taking the mutex, which only orders threads that register
 * or unregister. A forwarder is used in a fixed order: construct it, call Forward once the child
 * exists, call Ended before reaping the child, then destroy it. The blocker and the waiter instead
 * change the calling thread's signal mask and restore it on destruction.
 */
#include "pkg/kr/signals.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kr {

namespace {

constexpr int kTempSlots = 16;
constexpr size_t kTempNameMax = 256;

struct TempSlot {
  int dirfd;
  char name[kTempNameMax];
};

TempSlot g_temps[kTempSlots];
volatile sig_atomic_t g_temp_used[kTempSlots];
std::mutex g_temp_mu;

extern "C" void removeTempsAndEnd(int sig) {
  int saved = errno;
  for (int i = 0; i < kTempSlots; i++) {
    if (!g_temp_used[i]) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    ::unlinkat(g_temps[i].dirfd, g_temps[i].name, 0);
  }
  errno = saved;
  EndBySignal(sig);
}

void installTempCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kStopSignals) {
      struct sigaction old;
      // Only a default disposition is replaced, so an ignored signal or another handler stays in
      // place.
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = removeTempsAndEnd;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a pid must fit the handler's variable");

// The child that stop signals are passed on to (0: none), and the last stop
// signal that came. Only these are touched by the handler.
volatile sig_atomic_t g_forward_to = 0;
volatile sig_atomic_t g_stop_signal = 0;

// SIGQUIT is not in this list, so a forwarder leaves its disposition alone.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Records the signal before looking for a child, so one that arrives before Forward() is not lost:
// Forward() finds it and sends it.
extern "C" void passOn(int sig) {
  g_stop_signal = sig;
  pid_t child = static_cast<pid_t>(g_forward_to);
  if (child > 0) ::kill(child, sig);
}

}  // namespace

StopSignalBlocker::StopSignalBlocker() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

StopSignalBlocker::~StopSignalBlocker() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

int RegisterTempFile(int dirfd, const char* name) {
  installTempCleanup();
  size_t len = std::strlen(name);
  // The terminating NUL needs room too: a name of 255 bytes fits, one of 256 is refused.
  if (len >= kTempNameMax) return -1;
  std::lock_guard<std::mutex> lock(g_temp_mu);
  for (int i = 0; i < kTempSlots; i++) {
    if (g_temp_used[i]) continue;
    g_temps[i].dirfd = dirfd;
    std::memcpy(g_temps[i].name, name, len + 1);
    // The handler must never see the mark before the name.
    std::atomic_signal_fence(std::memory_order_release);
    g_temp_used[i] = 1;
    return i;
  }
  return -1;
}

void UnregisterTempFile(int slot) {
  if (slot < 0 || slot >= kTempSlots) return;
  std::lock_guard<std::mutex> lock(g_temp_mu);
  g_temp_used[slot] = 0;
  std::atomic_signal_fence(std::memory_order_release);
}

void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGXFSZ, SIG_IGN); });
}

StopSignalForwarder::StopSignalForwarder() {
  // saved_ is indexed in step with kForwardedSignals, so adding a signal there means enlarging the
  // member arrays.
  static_assert(std::size(kForwardedSignals) == std::size(decltype(saved_){}));
  struct sigaction action {};
  action.sa_handler = passOn;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets an interrupted read of the child's output resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kForwardedSignals); i++) {
    if (::sigaction(kForwardedSignals[i], nullptr, &saved_[i]) != 0) continue;
    // Ignored on entry (a background job's SIGINT): the user asked for the
    // signal to change nothing.
    if (saved_[i].sa_handler == SIG_IGN) continue;
    // Marks only the handlers really put in place, so the destructor restores nothing else.
    installed_[i] = ::sigaction(kForwardedSignals[i], &action, nullptr) == 0;
  }
}

StopSignalForwarder::~StopSignalForwarder() {
  g_forward_to = 0;
  for (size_t i = 0; i < std::size(kForwardedSignals); i++) {
    if (installed_[i]) ::sigaction(kForwardedSignals[i], &saved_[i], nullptr);
  }
}

void StopSignalForwarder::Forward(pid_t child) {
  // The pid is stored before the check: a signal arriving earlier is found in g_stop_signal, a
  // later one is relayed by the handler.
  g_forward_to = child;
  if (int sig = g_stop_signal) ::kill(child, sig);
}

void StopSignalForwarder::Ended(pid_t child) {
  siginfo_t info;
  // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved until forwarding is
  // off and the caller reaps it.
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  g_forward_to = 0;
}

int StopSignal() { return g_stop_signal; }

StopSignalWait::StopSignalWait() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // sigwait needs its signals blocked beforehand; otherwise their usual disposition could act
  // first.
  pthread_sigmask(SIG_BLOCK, &set_, &saved_);
}

StopSignalWait::~StopSignalWait() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

int StopSignalWait::Wait() {
  int sig = 0;
  while (sigwait(&set_, &sig) != 0) {
  }
  return sig;
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void EndBySignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Inside a handler sig is normally blocked, and raise would then leave it pending and fall
  // through to _exit. For SIGTERM (15) that fallback status would be 143.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // A signal whose default is not to end the process.
  ::_exit(128 + sig);
}

}  // namespace kr
