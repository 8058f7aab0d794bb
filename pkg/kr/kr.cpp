#include "pkg/kr/kr.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace kr {

Error Error::FromErrno(const std::string& op, const std::string& path, int err) {
  std::string msg = op;
  if (!path.empty()) msg += (msg.empty() ? "" : " ") + path;
  if (!msg.empty()) msg += ": ";
  return Error(msg + std::strerror(err));
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

Result<std::string> StateDir() {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return JoinPath(*home, ".korvo");
}

Result<std::string> HomeExpand(const std::string& path) {
  size_t tilde = path.find('~');
  if (tilde == std::string::npos) return path;
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  std::string out = path;
  out.replace(tilde, 1, *home);
  return out;
}

namespace {

// Creates dir and every missing parent, as `mkdir -p` does.
Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') end--;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // A racing creator, or a trailing "/." style name, may have made it.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, err);
  }
  return Error();
}

mode_t currentUmask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

// Follows symbolic links from path to the file they finally name, which
// may not exist yet.
Result<std::string> resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), PATH_MAX);
    if (n < 0) return Error::FromErrno("readlink", path, errno);
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  return Error::FromErrno("open", path, ELOOP);
}

}  // namespace

Error EnsureDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return mkdirAll(dir, 0700);
  return Error();
}

bool IsExist(const std::string& path) {
  struct stat st;
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

Result<std::string> ReadAll(int fd, const std::string& name) {
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", name, errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  auto data = ReadAll(fd, path);
  ::close(fd);
  return data;
}

Result<AtomicFile> AtomicFile::Open(const std::string& path, mode_t new_mode) {
  auto resolved = resolveLinks(path);
  if (!resolved.ok()) return resolved.error();
  std::string target = std::move(*resolved);

  mode_t mode = new_mode & ~currentUmask();
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::FromErrno("open", path, EISDIR);
    mode = st.st_mode & 07777;
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmpl = dir + "." + base + ".kr-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Error::FromErrno("open", path, errno);
  return AtomicFile(path, std::move(target), std::string(name.data()), fd, mode);
}

AtomicFile::AtomicFile(std::string path, std::string target, std::string tmp, int fd, mode_t mode)
    : path_(std::move(path)), target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd), mode_(mode) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      failure_(std::move(other.failure_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    tmp_ = std::move(other.tmp_);
    fd_ = std::exchange(other.fd_, -1);
    mode_ = other.mode_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

Error AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return failure_ ? failure_ : Error::FromErrno("write", path_, EBADF);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = Error::FromErrno("write", path_, errno);
      discard();
      return failure_;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

Error AtomicFile::Commit() {
  if (fd_ < 0) return failure_ ? failure_ : Error::FromErrno("write", path_, EBADF);
  auto fail = [&](const char* op, int err) {
    failure_ = Error::FromErrno(op, path_, err);
    discard();
    return failure_;
  };
  if (::fchmod(fd_, mode_) != 0) return fail("chmod", errno);
  if (::fsync(fd_) != 0) return fail("sync", errno);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    failure_ = Error::FromErrno("close", path_, errno);
    ::unlink(tmp_.c_str());
    return failure_;
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    failure_ = Error::FromErrno("rename", path_, errno);
    ::unlink(tmp_.c_str());
    return failure_;
  }
  // Done: a second Commit() or Write() reports the file as closed.
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  auto file = AtomicFile::Open(path, new_mode);
  if (!file.ok()) return file.error();
  if (Error err = file->Write(data)) return err;
  return file->Commit();
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(const std::string& path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return clean;
  return clean.substr(clean.rfind('/') + 1);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

void Fatal(const std::string& message) {
  std::fflush(stdout);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace kr
