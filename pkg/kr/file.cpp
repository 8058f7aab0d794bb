#include "pkg/kr/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/random.h>  // getentropy, here on Linux and macOS alike
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/kr/file_platform.h"
#include "pkg/kr/signals.h"

namespace kr {

struct Fault {
  FileStep step;
  int err;
  int skip;
  bool fired = false;
};

namespace {

// ---- Test seam -------------------------------------------------------------
// The faults tests have set; empty in every real run, where the count
// keeps the check to one load.
std::atomic<int> g_fault_count{0};
std::mutex g_fault_mu;
std::vector<Fault*> g_faults;

// The errno a test wants the next call of step to fail with, or 0.
int injected(FileStep step) {
  if (g_fault_count.load(std::memory_order_relaxed) == 0) return 0;
  std::lock_guard<std::mutex> lock(g_fault_mu);
  for (Fault* f : g_faults) {
    if (f->step != step || f->fired) continue;
    if (f->skip > 0) {
      f->skip--;
      return 0;
    }
    f->fired = true;
    return f->err;
  }
  return 0;
}

// Runs a system call unless a test makes it fail first; returns its result
// with errno set as the call would.
template <typename Call>
auto guarded(FileStep step, Call call) -> decltype(call()) {
  if (int err = injected(step)) {
    if (err == ScopedFileFault::kKill) {
      call();
      ::kill(::getpid(), SIGKILL);
    }
    errno = err;
    return -1;
  }
  return call();
}

// ---- Names -----------------------------------------------------------------

constexpr size_t kNameMax = 255;

mode_t currentUmask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

Error notRegular(const std::string& path) { return Error(path + ": not a regular file"); }

Error changed(const std::string& path) { return Error(path + ": changed while it was being rewritten"); }

// At most n bytes of name, cut where a character starts.
std::string cutName(const std::string& name, size_t n) {
  if (name.size() <= n) return name;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  return name.substr(0, n);
}

// ".NAME" + tag + six random letters, within the name limit.
std::string randomName(const std::string& base, const char* tag) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t fixed = 1 + std::strlen(tag) + 6;
  std::string name = "." + cutName(base, kNameMax - fixed) + tag;
  unsigned char random[6] = {};
  (void)::getentropy(random, sizeof random);
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// A new file named ".BASE" + tag + "XXXXXX" in folder dirfd, open for
// reading and writing, 0600; its name goes to *name. -1 with errno set.
int openNamed(int dirfd, const std::string& base, const char* tag, std::string* name) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = randomName(base, tag);
    int fd = guarded(FileStep::kNamedTemp, [&] {
      return ::openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) {
      *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int openUnnamed(int dirfd) { return guarded(FileStep::kUnnamedTemp, [&] { return platform::OpenUnnamed(dirfd); }); }

std::string tempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp";
}

// Where the new content of a file rewritten in place waits: a file without
// a name beside the target or, when its folder takes no new file, in the
// temporary folder.
int openStage(int dirfd) {
  Fd tmp(platform::OpenFolder(tempFolder().c_str()));
  for (int where : {dirfd, tmp.get()}) {
    if (where < 0) continue;
    int fd = openUnnamed(where);
    if (fd >= 0) return fd;
    std::string name;
    fd = openNamed(where, "kr-stage", ".kr-", &name);
    if (fd >= 0) {
      ::unlinkat(where, name.c_str(), 0);
      return fd;
    }
  }
  return -1;
}

void syncFolder(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the name itself is in place
  ::close(fd);
}

// ---- Extended attributes ---------------------------------------------------

// The names of fd's extended attributes; false when they cannot be listed.
bool attrNames(int fd, std::vector<std::string>* names) {
  names->clear();
  for (int attempt = 0; attempt < 4; attempt++) {
    ssize_t n = platform::ListAttrs(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP || errno == EOPNOTSUPP;  // none on this file system
    if (n == 0) return true;
    std::vector<char> buf(static_cast<size_t>(n));
    n = platform::ListAttrs(fd, buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (n < 0) return false;
    for (size_t i = 0; i < static_cast<size_t>(n);) {
      std::string name(buf.data() + i);
      i += name.size() + 1;
      if (!name.empty()) names->push_back(std::move(name));
    }
    return true;
  }
  return false;
}

// Gives to the extended attributes (and with them any POSIX ACL) from's
// set, removing what to inherited beyond it. Labels a security module sets
// on every new file are left to it. False when anything could not be done.
bool copyAttributes(int from, int to) {
  if (injected(FileStep::kAttributes)) return false;
  std::vector<std::string> names, present;
  if (!attrNames(from, &names) || !attrNames(to, &present)) return false;
  for (const std::string& name : names) {
    ssize_t n = platform::GetAttr(from, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    std::vector<char> value(static_cast<size_t>(n) + 1);
    n = platform::GetAttr(from, name.c_str(), value.data(), value.size());
    if (n < 0 || platform::SetAttr(to, name.c_str(), value.data(), static_cast<size_t>(n)) != 0) return false;
  }
  for (const std::string& name : present) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (name.rfind("security.", 0) == 0) continue;
    if (platform::RemoveAttr(to, name.c_str()) != 0) return false;
  }
  return true;
}

// ---- Writing ---------------------------------------------------------------

// Writes all of data to fd, at *offset when given (which then moves on).
Error writeAll(FileStep step, int fd, std::string_view data, const std::string& path, off_t* offset) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    size_t chunk = std::min(left, size_t{1} << 30);
    ssize_t n = guarded(step, [&] {
      return offset != nullptr ? ::pwrite(fd, p, chunk, *offset) : ::write(fd, p, chunk);
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (offset != nullptr) *offset += n;
  }
  return Error();
}

constexpr size_t kPiece = size_t{1} << 20;

// Copies size bytes from the start of from over the start of to, a piece
// at a time; each piece's write is step. Errors name path.
Error copyContent(int from, int to, off_t size, FileStep step, const std::string& path) {
  std::vector<char> buf(kPiece);
  off_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(buf.size())));
    ssize_t n = ::pread(from, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromErrno("read", path, n < 0 ? errno : EIO);
    off_t out = at;
    if (Error err = writeAll(step, to, std::string_view(buf.data(), static_cast<size_t>(n)), path, &out)) return err;
    at += n;
  }
  return Error();
}

// Whether the first size bytes of a and b are the same.
bool sameContent(int a, int b, off_t size) {
  std::vector<char> x(kPiece), y(kPiece);
  for (off_t at = 0; at < size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(kPiece)));
    ssize_t n = ::pread(a, x.data(), want, at);
    if (n <= 0) return false;
    ssize_t m = ::pread(b, y.data(), static_cast<size_t>(n), at);
    if (m != n || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

Error truncateTo(int fd, off_t size, const std::string& path) {
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return Error::FromErrno("truncate", path, errno);
  }
  return Error();
}

// Waits, a minute at most, for the lock on fd that every rewrite takes.
constexpr auto kLockWait = std::chrono::seconds(60);

Error lockFile(int fd, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Error();
    if (errno == EINTR) continue;
    // Some network file systems have no locks: rewriting goes on without.
    if (errno != EWOULDBLOCK && errno != EAGAIN) return Error();
    if (std::chrono::steady_clock::now() >= deadline) return Error(path + ": locked by another program");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// ---- Fd --------------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() { return std::exchange(fd_, -1); }

// ---- Reading ---------------------------------------------------------------

Result<Fd> OpenInput(const std::string& path, Links links) {
  const bool follow = links == Links::kFollow;
  struct stat st;
  // Looked at before opening: opening a device can do something by itself.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return Error::FromErrno("open", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Error::FromErrno("open", path, ELOOP);
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("open", path, errno);
  if (!S_ISREG(st.st_mode) || platform::IsPseudoFile(fd.get())) return notRegular(path);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Error ReadFd(int fd, const std::string& name, const std::function<std::span<char>()>& room,
             const std::function<Error(size_t)>& got) {
  for (;;) {
    std::span<char> buf = room();
    if (buf.empty()) return Error();
    // Some systems refuse a single read of more than INT_MAX bytes.
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor someone left non-blocking: wait for it.
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return Error::FromErrno("read", name, errno);
    }
    if (n == 0) return Error();
    if (Error err = got(static_cast<size_t>(n))) return err;
  }
}

Result<std::string> ReadAll(int fd, const std::string& name, size_t limit) try {
  std::string data;
  size_t used = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Room for the whole file and one byte more, where the read that sees
    // the end finds space.
    data.resize(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  }
  auto room = [&]() -> std::span<char> {
    if (used == data.size()) data.resize(std::max(data.size() * 2, used + 65536));
    size_t allowed = limit - std::min(limit, used);
    // One byte past the limit is enough to tell that there is more.
    return {data.data() + used, std::min(data.size() - used, allowed == SIZE_MAX ? allowed : allowed + 1)};
  };
  auto got = [&](size_t n) {
    used += n;
    if (used > limit) return Error(name + ": longer than " + std::to_string(limit) + " bytes");
    return Error();
  };
  if (Error err = ReadFd(fd, name, room, got)) return err;
  data.resize(used);
  return data;
} catch (const std::bad_alloc&) {
  return Error::FromErrno("read", name, ENOMEM);
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenInput(path);
  if (!fd.ok()) return fd.error();
  return ReadAll(fd->get(), path);
}

Result<std::string> ReadHead(const std::string& path, size_t n) {
  auto fd = OpenInput(path, Links::kRefuse);
  if (!fd.ok()) return fd.error();
  std::string head(n, '\0');
  size_t used = 0;
  auto room = [&] { return std::span<char>(head.data() + used, n - used); };
  auto got = [&](size_t k) {
    used += k;
    return Error();
  };
  if (Error err = ReadFd(fd->get(), path, room, got)) return err;
  head.resize(used);
  return head;
}

// ---- Rewriting -------------------------------------------------------------

// What an AtomicFile knows of its target and its new content.
struct AtomicFileState {
  enum class Kind { kReplace, kRewrite, kCreate };

  Kind kind = Kind::kReplace;
  std::string path;  // as given, for messages
  std::string folder;  // path's folder as given ("." for none)
  std::string name;  // path's last component
  Fd dir;            // the folder, as the kernel resolved it
  bool secret = false;

  // The existing target, opened (and locked) through the kernel's lookup.
  Fd file;
  bool exists = false;
  bool via_link = false;  // path names a symbolic link to it
  bool readable = false;
  struct stat st {};  // file's, when it exists
  mode_t mode = 0;    // the mode the result gets

  // The new content: beside the target, or staged apart for in place.
  Fd temp;
  std::string temp_name;  // its entry in dir; empty while it has none
  int temp_slot = -1;
  bool in_place = false;

  Error write_error;  // why the target cannot be written (Rewrite)
  Error failure;

  ~AtomicFileState() { discard(); }

  void discard() {
    temp = Fd();
    dropTempName(true);
  }

  // Forgets the temporary entry, removing it when remove is set.
  void dropTempName(bool remove) {
    if (temp_name.empty()) return;
    if (remove) ::unlinkat(dir.get(), temp_name.c_str(), 0);
    UnregisterTempFile(std::exchange(temp_slot, -1));
    temp_name.clear();
  }

  void nameTemp(std::string n) {
    temp_name = std::move(n);
    temp_slot = RegisterTempFile(dir.get(), temp_name.c_str());
  }

  Error fail(const char* op, int err) {
    failure = Error::FromErrno(op, path, err);
    discard();
    return failure;
  }

  // Whether path still leads to the file opened.
  bool stillThere() const {
    struct stat now;
    int rc = via_link ? ::stat(path.c_str(), &now) : ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW);
    return rc == 0 && sameFile(now, st);
  }

  Error open(mode_t new_mode);
  Error openTarget(mode_t new_mode);
  Error probeSticky();
  Error prepare();
  bool unchanged(off_t size) const;
  Error commitNew();
  Error commitByRename();
  Error commitInPlace();
};

namespace {

// Splits path into its folder and last component.
Result<std::pair<std::string, std::string>> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() && path.empty()) return Error::FromErrno("open", path, ENOENT);
  // "dir/", "." and ".." name folders.
  if (name.empty() || name == "." || name == "..") return notRegular(path);
  return std::make_pair(folder, name);
}

// Errors of an open for writing that still let a file be read.
bool cannotWrite(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY; }

}  // namespace

Error AtomicFileState::open(mode_t new_mode) {
  IgnoreFileSizeSignal();
  auto parts = splitPath(path);
  if (!parts.ok()) return parts.error();
  folder = parts->first;
  name = parts->second;
  dir = Fd(platform::OpenFolder(folder.c_str()));
  if (!dir.valid()) return Error::FromErrno("open", path, errno);
  mode = secret ? 0600 : new_mode & ~currentUmask();
  if (Error err = openTarget(new_mode)) return err;
  return prepare();
}

// Opens what path holds now, as the kernel finds it; retried when the
// entry changes between looking and locking.
Error AtomicFileState::openTarget(mode_t new_mode) {
  for (int attempt = 0; attempt < 10; attempt++) {
    file = Fd();
    via_link = false;
    struct stat entry;
    if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Error::FromErrno("open", path, errno);
      if (kind == Kind::kRewrite) return Error::FromErrno("open", path, ENOENT);
      exists = false;
      return Error();
    }
    if (kind == Kind::kCreate) return Error::FromErrno("create", path, EEXIST);
    via_link = S_ISLNK(entry.st_mode);
    if (via_link) {
      struct stat target;
      if (::stat(path.c_str(), &target) == 0) {
        if (!S_ISREG(target.st_mode)) return notRegular(path);
      } else if (errno != ENOENT || kind == Kind::kRewrite) {
        return Error::FromErrno("open", path, errno);
      }  // else a dangling link: the open below makes its target, as `>` does
    } else if (!S_ISREG(entry.st_mode)) {
      return notRegular(path);
    }

    // Opened for reading and writing where it can be: reading lets a
    // rewrite read what it replaces and tell when nothing changes.
    const int base = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    auto openAs = [&](int access) {
      if (via_link) {
        return ::open(path.c_str(), access | base | (kind == Kind::kReplace ? O_CREAT : 0), new_mode);
      }
      return ::openat(dir.get(), name.c_str(), access | base | O_NOFOLLOW);
    };
    int fd = openAs(O_RDWR);
    readable = fd >= 0;
    if (fd < 0 && cannotWrite(errno) && kind == Kind::kRewrite) {
      write_error = Error::FromErrno("open", path, errno);
      fd = openAs(O_RDONLY);
      readable = fd >= 0;
    } else if (fd < 0 && errno == EACCES && kind == Kind::kReplace) {
      fd = openAs(O_WRONLY);
    }
    if (fd < 0) {
      int err = errno;
      if (!via_link && (err == ELOOP || err == EMLINK || err == ENOENT)) continue;  // swapped meanwhile
      if (err == ENXIO || err == EISDIR || err == EWOULDBLOCK) return notRegular(path);
      return Error::FromErrno("open", path, err);
    }
    file = Fd(fd);
    if (::fstat(file.get(), &st) != 0) return Error::FromErrno("open", path, errno);
    if (!S_ISREG(st.st_mode) || platform::IsPseudoFile(file.get())) return notRegular(path);
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (Error err = lockFile(file.get(), path)) return err;
    // The file locked must be the one the name leads to: a rewrite that
    // waited for another one finds that one's result under the name.
    if (!stillThere()) continue;
    exists = true;
    if (!secret) mode = st.st_mode & 07777;
    return write_error ? Error() : probeSticky();
  }
  return changed(path);
}

// In a folder where everyone may make files (sticky, as /tmp), the kernel
// guards other users' files only on an open that may create; that open is
// made too, so that what the shell's `>` refuses is refused here.
Error AtomicFileState::probeSticky() {
  struct stat folder_st;
  if (via_link || ::fstat(dir.get(), &folder_st) != 0 || !(folder_st.st_mode & S_ISVTX)) return Error();
  Fd probe(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!probe.valid()) {
    Error err = Error::FromErrno("open", path, errno);
    if (kind != Kind::kRewrite) return err;
    write_error = err;
    return Error();
  }
  struct stat now;
  if (::fstat(probe.get(), &now) == 0 && sameFile(now, st)) return Error();
  // The file went between the two opens, and the probe made an empty one.
  if (now.st_size == 0 && (now.st_mode & 07777) == 0 && now.st_uid == ::geteuid()) {
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
  return changed(path);
}

// Makes the file that takes the new content.
Error AtomicFileState::prepare() {
  if (write_error) return Error();  // nothing will be written
  if (exists) {
    // Renaming a new file over one of several names would part it from the
    // others; a link's target is reached only through the kernel's lookup.
    in_place = via_link || st.st_nlink > 1 || platform::HasMetadataBeyondAttrs(file.get(), st);
  }
  if (!in_place) {
    int fd = openUnnamed(dir.get());
    std::string named;
    if (fd < 0) fd = openNamed(dir.get(), name, ".kr-", &named);
    int err = errno;
    if (fd >= 0) {
      temp = Fd(fd);
      if (!named.empty()) nameTemp(std::move(named));
    } else if (!exists) {
      return Error::FromErrno("open", path, err);
    } else {
      in_place = true;  // the folder takes no new file
    }
  }
  if (exists && !in_place) {
    // A new file must carry everything the old one had, or the old one is
    // rewritten where it is.
    struct stat tst;
    bool same = ::fstat(temp.get(), &tst) == 0 && tst.st_uid == st.st_uid && tst.st_gid == st.st_gid;
    if (!same && guarded(FileStep::kOwner, [&] { return ::fchown(temp.get(), st.st_uid, st.st_gid); }) != 0) {
      in_place = true;
    } else if (!copyAttributes(file.get(), temp.get())) {
      in_place = true;
    }
    if (in_place) discard();
  }
  if (in_place) {
    temp = Fd(openStage(dir.get()));
    if (!temp.valid()) return Error::FromErrno("open", path, errno);
  }
  return Error();
}

bool AtomicFileState::unchanged(off_t size) const {
  if (!exists || !readable) return false;
  struct stat now;
  if (::fstat(file.get(), &now) != 0 || now.st_size != size) return false;
  return sameContent(temp.get(), file.get(), size);
}

Error AtomicFileState::commitNew() {
  int fd = temp.get();
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (guarded(FileStep::kSync, [&] { return platform::SyncFile(fd); }) != 0) return fail("sync", errno);
  const Error taken = kind == Kind::kCreate ? Error::FromErrno("create", path, EEXIST) : changed(path);
  StopSignalBlocker held;
  if (temp_name.empty()) {
    if (guarded(FileStep::kRename, [&] { return platform::LinkUnnamed(fd, dir.get(), name.c_str()); }) != 0) {
      if (errno == EEXIST) return failure = taken;
      return fail("rename", errno);
    }
  } else {
    // A hard link never replaces what holds the name by then.
    int rc = guarded(FileStep::kRename,
                     [&] { return ::linkat(dir.get(), temp_name.c_str(), dir.get(), name.c_str(), 0); });
    if (rc != 0 && errno == EEXIST) return failure = taken;
    if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)) {
      // A file system without hard links: look, then rename.
      struct stat now;
      if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        return failure = taken;
      }
      if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) return fail("rename", errno);
      dropTempName(false);
    } else if (rc != 0) {
      return fail("rename", errno);
    }
    dropTempName(true);
  }
  syncFolder(dir.get());
  return Error();
}

Error AtomicFileState::commitByRename() {
  int fd = temp.get();
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (guarded(FileStep::kSync, [&] { return platform::SyncFile(fd); }) != 0) return fail("sync", errno);
  StopSignalBlocker held;
  // An unnamed file needs a name to be renamed or swapped.
  for (int attempt = 0; temp_name.empty(); attempt++) {
    std::string candidate = randomName(name, ".kr-");
    if (guarded(FileStep::kRename, [&] { return platform::LinkUnnamed(fd, dir.get(), candidate.c_str()); }) == 0) {
      nameTemp(std::move(candidate));
    } else if (errno != EEXIST || attempt == 100) {
      return fail("rename", errno);
    }
  }
  const std::string target = platform::StoredName(dir.get(), name, file.get());
  int rc = guarded(FileStep::kRename, [&] { return platform::ExchangeNames(dir.get(), temp_name.c_str(), target.c_str()); });
  if (rc == 0) {
    // The file swapped out must be the one read; anything else goes back.
    struct stat out;
    if (::fstatat(dir.get(), temp_name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(out, st)) {
      dropTempName(true);
      syncFolder(dir.get());
      return Error();
    }
    // Swapped back, the temporary name holds the new content again, unless
    // the name changed once more meanwhile: then what came in is kept under
    // the temporary name, and said so.
    struct stat back, mine;
    if (platform::ExchangeNames(dir.get(), temp_name.c_str(), target.c_str()) != 0 ||
        ::fstatat(dir.get(), temp_name.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &mine) != 0 ||
        !sameFile(back, mine)) {
      const std::string moved = (folder == "/" ? "" : folder) + "/" + temp_name;
      dropTempName(false);
      return failure = Error(changed(path).message() + "; what held the name is now " + moved);
    }
    return failure = changed(path);
  }
  if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) return fail("rename", errno);
  // No swapping here: look, then rename, which leaves a moment between the
  // two.
  if (!stillThere()) return failure = changed(path);
  if (guarded(FileStep::kRename, [&] { return ::renameat(dir.get(), temp_name.c_str(), dir.get(), target.c_str()); }) != 0) {
    return fail("rename", errno);
  }
  dropTempName(false);
  syncFolder(dir.get());
  return Error();
}

namespace {

// A copy of a file's old content, kept while it is rewritten in place.
struct Backup {
  Fd folder;  // where it is, when not the target's own folder
  int dirfd = -1;
  std::string name;
  std::string shown;  // its path, for messages
  Fd fd;

  void remove() {
    if (!name.empty()) ::unlinkat(dirfd, name.c_str(), 0);
    name.clear();
  }
};

// Copies size bytes of file to a new synced file beside it (in dirfd) or,
// when its folder takes no new file, in the temporary folder.
Error makeBackup(int file, off_t size, int dirfd, const std::string& folder, const std::string& base,
                 const std::string& path, Backup* b) {
  b->dirfd = dirfd;
  b->fd = Fd(openNamed(dirfd, base, ".kr-backup-", &b->name));
  std::string where = folder;
  if (!b->fd.valid()) {
    where = tempFolder();
    b->folder = Fd(platform::OpenFolder(where.c_str()));
    if (!b->folder.valid()) return Error::FromErrno("back up", path, errno);
    b->dirfd = b->folder.get();
    b->fd = Fd(openNamed(b->dirfd, base, ".kr-backup-", &b->name));
    if (!b->fd.valid()) return Error::FromErrno("back up", path, errno);
  }
  b->shown = (where == "/" ? "" : where) + "/" + b->name;
  Error err = copyContent(file, b->fd.get(), size, FileStep::kBackup, path);
  if (!err && guarded(FileStep::kSync, [&] { return platform::SyncFile(b->fd.get()); }) != 0) {
    err = Error::FromErrno("sync", path, errno);
  }
  if (err) {
    b->remove();
    return Error("back up " + path + ": " + std::strerror(err.code() ? err.code() : EIO), err.code());
  }
  syncFolder(b->dirfd);
  return Error();
}

}  // namespace

Error AtomicFileState::commitInPlace() {
  int from = temp.get();
  int to = file.get();
  off_t size = ::lseek(from, 0, SEEK_END);
  if (size < 0) return fail("write", errno);
  StopSignalBlocker held;
  if (!stillThere()) return failure = changed(path);
  if (secret && ::fchmod(to, 0600) != 0) return fail("chmod", errno);
  struct stat now;
  if (::fstat(to, &now) != 0) return fail("write", errno);
  const off_t old_size = now.st_size;

  // Nothing changes before the space is there and the old content is safe.
  int rc = guarded(FileStep::kAllocate, [&] { return platform::ReserveSpace(to, size); });
  if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return fail("write", errno);
  Backup backup;
  if (Error err = makeBackup(to, old_size, dir.get(), folder, name, path, &backup)) return failure = err;

  Error err = copyContent(from, to, size, FileStep::kCopy, path);
  if (!err) err = truncateTo(to, size, path);
  if (!err && guarded(FileStep::kSync, [&] { return platform::SyncFile(to); }) != 0) {
    err = Error::FromErrno("sync", path, errno);
  }
  if (!err) {
    // The kernel drops setuid and setgid when someone without the right
    // to keep them writes; the owner may set them again.
    if (::fstat(to, &now) == 0 && (now.st_mode & 07777) != mode) (void)::fchmod(to, mode);
    backup.remove();
    return Error();
  }

  // Puts the old content back from the copy.
  Error back = copyContent(backup.fd.get(), to, old_size, FileStep::kCopy, path);
  if (!back) back = truncateTo(to, old_size, path);
  if (!back && platform::SyncFile(to) != 0) back = Error::FromErrno("sync", path, errno);
  if (::fstat(to, &now) == 0 && (now.st_mode & 07777) != mode) (void)::fchmod(to, mode);
  if (back) return failure = Error(err.message() + "; the old content is kept in " + backup.shown, err.code());
  backup.remove();
  return failure = Error(err.message() + "; the old content was put back", err.code());
}

AtomicFile::AtomicFile(std::unique_ptr<AtomicFileState> state) : s_(std::move(state)) {}
AtomicFile::AtomicFile(AtomicFile&& other) noexcept = default;
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept = default;
AtomicFile::~AtomicFile() = default;

Result<AtomicFile> AtomicFile::Open(const std::string& path, mode_t new_mode) {
  auto s = std::make_unique<AtomicFileState>();
  s->path = path;
  if (Error err = s->open(new_mode)) return err;
  return AtomicFile(std::move(s));
}

Result<AtomicFile> AtomicFile::OpenSecret(const std::string& path) {
  auto s = std::make_unique<AtomicFileState>();
  s->path = path;
  s->secret = true;
  if (Error err = s->open(0600)) return err;
  return AtomicFile(std::move(s));
}

Result<AtomicFile> AtomicFile::Rewrite(const std::string& path) {
  auto s = std::make_unique<AtomicFileState>();
  s->path = path;
  s->kind = AtomicFileState::Kind::kRewrite;
  if (Error err = s->open(0644)) return err;
  return AtomicFile(std::move(s));
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  auto s = std::make_unique<AtomicFileState>();
  s->path = path;
  s->kind = AtomicFileState::Kind::kCreate;
  if (Error err = s->open(mode)) return err;
  return AtomicFile(std::move(s));
}

int AtomicFile::source() const {
  return s_ && s_->kind == AtomicFileState::Kind::kRewrite ? s_->file.get() : -1;
}

Result<std::string> AtomicFile::ReadSource() {
  if (source() < 0) return Error::FromErrno("read", s_ ? s_->path : "", EBADF);
  return ReadAll(source(), s_->path);
}

Error AtomicFile::WriteError() const { return s_ ? s_->write_error : Error(); }

bool AtomicFile::in_place() const { return s_ && s_->in_place; }

Error AtomicFile::Write(std::string_view data) {
  AtomicFileState& s = *s_;
  if (s.write_error) return s.write_error;
  if (!s.temp.valid()) return s.failure ? s.failure : Error::FromErrno("write", s.path, EBADF);
  if (Error err = writeAll(FileStep::kWrite, s.temp.get(), data, s.path, nullptr)) {
    s.failure = err;
    s.discard();
    s.file = Fd();
    return err;
  }
  return Error();
}

Error AtomicFile::Commit() {
  AtomicFileState& s = *s_;
  if (s.write_error) return s.write_error;
  if (!s.temp.valid()) return s.failure ? s.failure : Error::FromErrno("write", s.path, EBADF);
  Error err;
  off_t size = ::lseek(s.temp.get(), 0, SEEK_END);
  if (s.unchanged(size)) {
    // Only a secret's mode may still need narrowing.
    if (s.secret && (s.st.st_mode & 07777) != 0600 && ::fchmod(s.file.get(), 0600) != 0) {
      err = Error::FromErrno("chmod", s.path, errno);
    }
  } else if (!s.exists) {
    err = s.commitNew();
  } else if (s.in_place) {
    err = s.commitInPlace();
  } else {
    err = s.commitByRename();
  }
  s.discard();
  s.file = Fd();
  return err;
}

namespace {

Error writeWhole(Result<AtomicFile> file, std::string_view data) {
  if (!file.ok()) return file.error();
  if (Error err = file->Write(data)) return err;
  return file->Commit();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  return writeWhole(AtomicFile::Open(path, new_mode), data);
}

Error WriteSecretFile(const std::string& path, std::string_view data) {
  return writeWhole(AtomicFile::OpenSecret(path), data);
}

Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeWhole(AtomicFile::Create(path, mode), data);
}

Error EditFile(const std::string& path, const std::function<Result<std::string>(std::string)>& edit) try {
  auto file = AtomicFile::Rewrite(path);
  if (!file.ok()) return file.error();
  auto content = file->ReadSource();
  if (!content.ok()) return content.error();
  auto result = edit(std::move(*content));
  if (!result.ok()) return result.error();
  if (Error err = file->Write(*result)) return err;
  return file->Commit();
} catch (const std::bad_alloc&) {
  return Error::FromErrno("", path, ENOMEM);
}

// ---- Test seam -------------------------------------------------------------

ScopedFileFault::ScopedFileFault(FileStep step, int err, int skip) : fault_(new Fault{step, err, skip}) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_faults.push_back(fault_);
  g_fault_count++;
}

ScopedFileFault::~ScopedFileFault() {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_faults.erase(std::find(g_faults.begin(), g_faults.end(), fault_));
  g_fault_count--;
  delete fault_;
}

bool ScopedFileFault::fired() const {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  return fault_->fired;
}

}  // namespace kr
