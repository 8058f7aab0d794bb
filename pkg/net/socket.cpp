/*
 * Finds out whether a port is in use by connecting to it as a client would, since a bind alone
 * cannot tell under BSD rules. The given address becomes one or two concrete targets, and the
 * first that accepts a connection settles the result.
 */
#include "pkg/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace net {

namespace {

bool answers(const sockaddr_storage& to, socklen_t length) {
  int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0;
  // A non-blocking connect is usually still under way here. The socket turns writable on failure
  // as well as on success, so SO_ERROR has to tell a refusal from a connection.
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t size = sizeof err;
    connected = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool ListenerAnswers(const sockaddr* address, socklen_t length) {
  std::vector<std::pair<sockaddr_storage, socklen_t>> targets;
  sockaddr_storage to{};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::memcpy(&to, address, sizeof(sockaddr_in));
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    targets.emplace_back(to, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    std::memcpy(&to, address, sizeof(sockaddr_in6));
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) {
      a->sin6_addr = in6addr_loopback;
      sockaddr_storage v4{};
      auto* b = reinterpret_cast<sockaddr_in*>(&v4);
      b->sin_family = AF_INET;
      b->sin_port = a->sin6_port;
      b->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      targets.emplace_back(v4, sizeof(sockaddr_in));
    }
    targets.emplace_back(to, sizeof(sockaddr_in6));
  }
  for (const auto& [target, size] : targets) {
    if (answers(target, size)) return true;
  }
  // Also reached with no targets, when the family is neither IPv4 nor IPv6 or length is too short
  // for it.
  return false;
}

}  // namespace net
