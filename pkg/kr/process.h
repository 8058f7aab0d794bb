#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/kr/error.h"

namespace kr {

struct ProcessOptions {
  // "KEY=value" entries added to the inherited environment; they replace
  // inherited entries of the same name.
  std::vector<std::string> extra_env;
  // When set, standard output and standard error are collected together
  // and returned; otherwise they are discarded.
  bool capture_output = false;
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

// Runs argv[0] (looked up on PATH when it holds no "/") with the argument
// vector argv, in the working directory, standard input closed. Returns the
// collected output (empty unless capture_output). Fails with
// "exit status N" for an unsuccessful exit, "signal: NAME" when a signal
// ended it, or a message naming the program when it could not start.
Result<std::string> RunProcess(const std::vector<std::string>& argv,
                               const ProcessOptions& options = {});

// The stop signal (SIGINT, SIGTERM or SIGHUP) that a RunProcess with
// forward_stop_signals passed on to its child, or 0 when none came. It
// stays set: a RunProcess with forward_stop_signals started after it starts
// nothing and fails with "interrupted".
int StopSignal();

}  // namespace kr
