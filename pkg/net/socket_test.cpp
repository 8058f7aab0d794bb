// A listener's port on every system: refused while another server listens
// there at an overlapping address, taken when only an earlier run's
// connections linger.
#include "pkg/net/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pkg/net/server.h"

namespace net {
namespace {

// An address of host (IPv4 or IPv6 text) and port.
std::pair<sockaddr_storage, socklen_t> address(const std::string& host, int port) {
  sockaddr_storage s{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    return {s, sizeof *a};
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
  return {s, sizeof *a};
}

// Another program's server on host: SO_REUSEADDR, as servers set it; an
// IPv6 wildcard takes IPv4 too. Returns the socket, listening; -1 when the
// system cannot (no IPv6).
int otherServer(const std::string& host, int port) {
  auto [addr, length] = address(host, port);
  int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (host == "::") ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool haveIPv6() {
  int fd = otherServer("::1", 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(ListenSocketTest, RefusesAPortAnotherServerListensOn) {
  static const struct {
    const char* other;  // where the other server listens
    const char* ours;   // where kr asks to
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"127.0.0.1", "0.0.0.0"},
      {"127.0.0.1", "::"},        {"::", "127.0.0.1"},      {"::1", "::"},
      {"::", "::1"},
  };
  const bool ipv6 = haveIPv6();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.other) + " then " + c.ours);
    if (!ipv6 && (std::strchr(c.other, ':') || std::strchr(c.ours, ':'))) continue;
    int other = otherServer(c.other, 0);
    ASSERT_GE(other, 0);
    const int port = SocketPort(other);
    auto fd = ListenSocket(c.ours, port);
    ::close(other);
    ASSERT_FALSE(fd.ok()) << "took the port";
    EXPECT_EQ(fd.error().message(), "bind: Address already in use");
    if (fd.ok()) ::close(*fd);
  }
}

TEST(ListenSocketTest, TakesAPortThatOnlyOldConnectionsHold) {
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    auto first = ListenSocket(host, 0);
    ASSERT_TRUE(first.ok()) << first.error().message();
    const int port = SocketPort(*first);
    // A connection that the server side closes first stays behind it
    // (TIME_WAIT) once the listener is gone.
    auto [addr, length] = address("127.0.0.1", port);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), length), 0);
    int served = ::accept(*first, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);
    char c;
    EXPECT_EQ(::read(client, &c, 1), 0);
    ::close(client);
    ::close(*first);

    auto again = ListenSocket(host, port);
    ASSERT_TRUE(again.ok()) << again.error().message();
    ::close(*again);
  }
}

TEST(ListenSocketTest, ListenerAnswersLooksWhereAClientWouldConnect) {
  int other = otherServer("127.0.0.1", 0);
  ASSERT_GE(other, 0);
  const int port = SocketPort(other);
  static const struct {
    const char* host;
    bool answers;
  } cases[] = {{"127.0.0.1", true}, {"0.0.0.0", true}, {"::", true}, {"::1", false}};
  const bool ipv6 = haveIPv6();
  for (const auto& c : cases) {
    if (!ipv6 && std::strchr(c.host, ':')) continue;
    auto [addr, length] = address(c.host, port);
    EXPECT_EQ(ListenerAnswers(reinterpret_cast<sockaddr*>(&addr), length), c.answers) << c.host;
  }
  ::close(other);
  auto [addr, length] = address("127.0.0.1", port);
  EXPECT_FALSE(ListenerAnswers(reinterpret_cast<sockaddr*>(&addr), length)) << "once it is gone";
}

}  // namespace
}  // namespace net
