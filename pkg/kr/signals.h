#pragma once

#include <signal.h>
#include <sys/types.h>

// Signal handling in kr, in one place. The signals that end a run are the
// stop signals SIGINT, SIGTERM, SIGHUP and SIGQUIT; how the pieces below
// meet:
// - Nothing here changes a disposition that someone else chose: a handler
//   is installed only over the default, so a signal ignored by whoever
//   started kr stays ignored.
// - Temporary files (RegisterTempFile) are removed by a handler that then
//   lets the signal end the process as it would have. The handler reads the
//   table without a lock: a slot's name is written in full before the slot
//   is marked (with a signal fence between), and unmarked before it is
//   reused.
// - StopSignalBlocker holds the stop signals in the calling thread for a
//   step that must not be cut in half (putting a rewrite in place); a
//   signal that comes meanwhile is delivered when the blocker goes, and so
//   still removes temporary files and ends the run.
// - While a StopSignalForwarder lives (RunProcess with forward_stop_signals,
//   process.h), its handler takes SIGINT, SIGTERM and SIGHUP instead: it
//   ends nothing, passes the signal on to the child and remembers it
//   (StopSignal()); the caller ends the run once the child has gone, by
//   EndBySignal. Temporary files are not cleaned meanwhile, so no rewrite
//   may be under way while a child runs that way.
// - A StopSignalWait (the page server, pkg/net) blocks SIGINT and SIGTERM
//   in its thread and in every thread started after it, and takes them
//   with sigwait; no handler runs then.
// - SIGXFSZ is ignored from the first rewrite on, so that a write past the
//   file-size limit fails with EFBIG instead of ending the run half-way.
// - SIGPIPE is left alone, so that a closed reader of standard output ends
//   kr quietly, as it ends other filters; only a server, whose peers may
//   hang up mid-answer, ignores it (IgnoreBrokenPipe).
namespace kr {

// The stop signals, in the order above.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Holds the stop signals in the calling thread while it lives.
class StopSignalBlocker {
 public:
  StopSignalBlocker();
  ~StopSignalBlocker();
  StopSignalBlocker(const StopSignalBlocker&) = delete;
  StopSignalBlocker& operator=(const StopSignalBlocker&) = delete;

 private:
  sigset_t saved_;
};

// Until UnregisterTempFile(slot), a stop signal removes the entry name of
// folder dirfd (which must stay open) before it ends the run. Returns the
// slot, or -1 when the table is full or the name too long; the caller
// still removes the file on its own paths either way.
int RegisterTempFile(int dirfd, const char* name);
void UnregisterTempFile(int slot);

// Ignores SIGXFSZ from now on (see above).
void IgnoreFileSizeSignal();

// Ends the process the way sig would have ended it, whatever handler or
// mask is in place now; for a run that held a signal back to tidy up first.
[[noreturn]] void EndBySignal(int sig);

// While it lives, SIGINT, SIGTERM and SIGHUP (those not ignored when it
// was made) are passed on to the child given to Forward() instead of ending
// this process; the dispositions found are put back when it goes.
class StopSignalForwarder {
 public:
  StopSignalForwarder();
  ~StopSignalForwarder();
  StopSignalForwarder(const StopSignalForwarder&) = delete;
  StopSignalForwarder& operator=(const StopSignalForwarder&) = delete;

  // Sends child the signals from now on, and one that came before.
  void Forward(pid_t child);
  // Waits, without reaping it, until child has ended, then stops
  // forwarding: its pid cannot be taken by another process before that.
  void Ended(pid_t child);

 private:
  struct sigaction saved_[3] = {};
  bool installed_[3] = {};
};

// The signal a StopSignalForwarder caught, or 0 when none came. It stays
// set for the rest of the run.
int StopSignal();

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts from then on, while it lives; Wait() takes the first of them.
class StopSignalWait {
 public:
  StopSignalWait();
  ~StopSignalWait();
  StopSignalWait(const StopSignalWait&) = delete;
  StopSignalWait& operator=(const StopSignalWait&) = delete;

  // Returns the signal that came.
  int Wait();

 private:
  sigset_t set_;
  sigset_t saved_;
};

// A peer that hangs up makes writes to it fail with EPIPE instead of
// ending the run.
void IgnoreBrokenPipe();

}  // namespace kr
