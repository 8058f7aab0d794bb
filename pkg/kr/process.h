#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/kr/error.h"
#include "pkg/kr/signals.h"

namespace kr {

struct ProcessOptions {
  // "KEY=value" entries added to the inherited environment; they replace
  // inherited entries of the same name.
  std::vector<std::string> extra_env;
  // When set, standard output and standard error are collected together
  // and returned; otherwise they are discarded.
  bool capture_output = false;
  // When set, the program writes to this process's own standard output and
  // standard error as it goes (a terminal shows its progress as it comes),
  // and capture_output is ignored. Flush buffered output first.
  bool inherit_output = false;
  // The most output collected. A program that writes more is stopped
  // (SIGTERM) and the run fails with "output of PROGRAM: longer than N
  // bytes", so that an endless stream costs a bounded amount of memory.
  size_t output_limit = 64 << 20;
  // When set, a SIGINT, SIGTERM or SIGHUP that reaches this process while
  // the child runs is passed on to the child instead of ending this process
  // at once; RunProcess waits for the child to end as usual, and StopSignal()
  // tells the caller what happened so it can tidy up and end the run. A
  // signal ignored when the run starts stays ignored.
  bool forward_stop_signals = false;
};

// How a program ended, for a caller that passes more of it on than
// RunProcess's error says.
struct ProcessEnd {
  // What was collected (capture_output) from a program that failed; a
  // program that succeeded hands it over as RunProcess's value instead.
  std::string output;
  // Its exit status, 128 + N when signal N ended it; -1 when it did not
  // come to an end of its own: it could not start, or was stopped because
  // its output could not be collected.
  int status = -1;
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the argument
// vector argv, in the working directory, standard input closed. Returns the
// collected output (empty unless capture_output). Fails with
// "exit status N" for an unsuccessful exit, "signal: NAME" when a signal
// ended it, or a message naming the program when it could not start. When
// end is given, it receives the status whatever the outcome, and the output
// of a program that failed.
Result<std::string> RunProcess(const std::vector<std::string>& argv,
                               const ProcessOptions& options = {}, ProcessEnd* end = nullptr);

// StopSignal() (signals.h) names the signal a RunProcess with
// forward_stop_signals passed on to its child. It stays set: a RunProcess
// with forward_stop_signals started after it starts nothing and fails with
// "interrupted".

}  // namespace kr
