#pragma once

#include <sys/socket.h>

// Taking a port for a listener the same way on every system. What
// SO_REUSEADDR means differs: on Linux it only lets a listener take a port
// that connections of an earlier one still hold (TIME_WAIT), and a port
// that another socket listens on stays refused; under BSD rules (macOS) it
// also lets a bind to the wildcard address succeed beside a listener on
// 127.0.0.1, or the other way round, so that the port seems free while
// another program answers there.
namespace net {

// Binds fd to address for listening: refused (EADDRINUSE) while another
// socket listens on the port at an address that overlaps, taken when only
// connections of an earlier listener linger. Returns 0 or the errno.
int BindListener(int fd, const sockaddr* address, socklen_t length);

// Whether a listener answers a connection to address on this machine: the
// address itself, or for a wildcard address its loopback ones (127.0.0.1,
// and ::1 for "::"). Waits at most a second.
bool ListenerAnswers(const sockaddr* address, socklen_t length);

}  // namespace net
