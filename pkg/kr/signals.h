#pragma once

#include <signal.h>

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
// - While RunProcess forwards stop signals to a child (process.h), its
//   handler replaces the one above; it ends nothing, and its caller ends
//   the run once the child has gone, by EndBySignal.
// - The page server (pkg/net) blocks SIGINT and SIGTERM in every thread and
//   waits for them with sigwait; no handler runs there.
// - SIGXFSZ is ignored from the first rewrite on, so that a write past the
//   file-size limit fails with EFBIG instead of ending the run half-way.
// - SIGPIPE is left alone: a closed reader of standard output ends kr
//   quietly, as it ends other filters.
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

}  // namespace kr
