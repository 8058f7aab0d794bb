#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kr_net {

// Stops server, whose listen loop another thread runs and marks ended when
// the loop returns. A stop that comes before the loop has started does
// nothing, so this first waits until the loop runs or is over.
inline void StopListener(httplib::Server& server, const std::atomic<bool>& ended) {
  while (!ended && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
}

}  // namespace kr_net
