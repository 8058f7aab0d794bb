// BSD rules (macOS): SO_REUSEADDR would let a bind overlap another
// listener, so it is set only once nothing answers at the address.
#include <sys/socket.h>

#include <cerrno>

#include "pkg/net/socket.h"

namespace net {

int BindListener(int fd, const sockaddr* address, socklen_t length) {
  int yes = 1;
  if (::bind(fd, address, length) == 0) {
    // Where a later bind asks both sides for the option (Linux), the
    // connections this listener leaves behind must carry it too.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    return 0;
  }
  // Refused without the option: a listener overlaps, or only connections
  // of an earlier run linger on the port. Only the latter may be taken.
  const int err = errno;
  if (err != EADDRINUSE || ListenerAnswers(address, length)) return err;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  return ::bind(fd, address, length) == 0 ? 0 : errno;
}

}  // namespace net
