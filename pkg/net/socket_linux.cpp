// Linux: SO_REUSEADDR means just what a listener wants.
#include <sys/socket.h>

#include <cerrno>

#include "pkg/net/socket.h"

namespace net {

int BindListener(int fd, const sockaddr* address, socklen_t length) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  return ::bind(fd, address, length) == 0 ? 0 : errno;
}

}  // namespace net
