#include "pkg/kr/lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kr {

bool IsExistNoFollow(const std::string& path) {
  struct stat st;
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

Result<std::string> ReadHead(const std::string& path, size_t n) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it has
  // no effect on the reads of a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path + " is not a regular file");
  }
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, head.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return Error::FromErrno("read", path, err);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

}  // namespace kr
