#include "pkg/kr/file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/acl.h>
#include <sys/random.h>  // getentropy
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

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
    errno = err;
    return -1;
  }
  return call();
}

// ---- Signals ---------------------------------------------------------------

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Holds the signals that end a run while a rewrite puts its content in
// place, so that it is never left half done.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHeldSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t old_;
};

// Named temporary files that a signal must not leave behind. The handler
// reads the table without a lock: a slot's name is complete before the slot
// is marked used, and cleared only after it is unmarked.
constexpr int kTempSlots = 16;
char g_temp_names[kTempSlots][PATH_MAX];
volatile sig_atomic_t g_temp_used[kTempSlots];
std::mutex g_temp_mu;

extern "C" void removeTempsAndDie(int sig) {
  for (int i = 0; i < kTempSlots; i++) {
    if (g_temp_used[i]) ::unlink(g_temp_names[i]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installs the clean-up for the signals whose default is to end the run;
// a disposition someone else chose is left alone.
void installTempCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kHeldSignals) {
      struct sigaction old;
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = removeTempsAndDie;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

// Returns the slot that now holds name, or -1 when none is free or the name
// does not fit (the file is then still removed on every ordinary path).
int registerTemp(const std::string& name) {
  installTempCleanup();
  if (name.size() >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_temp_mu);
  for (int i = 0; i < kTempSlots; i++) {
    if (g_temp_used[i]) continue;
    std::memcpy(g_temp_names[i], name.c_str(), name.size() + 1);
    g_temp_used[i] = 1;
    return i;
  }
  return -1;
}

void unregisterTemp(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_temp_mu);
  for (int i = 0; i < kTempSlots; i++) {
    if (g_temp_used[i] && name == g_temp_names[i]) g_temp_used[i] = 0;
  }
}

// A write past the file-size limit fails with EFBIG instead of ending the
// process half-way through a rewrite.
void ignoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGXFSZ, SIG_IGN); });
}

// ---- Paths -----------------------------------------------------------------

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

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error notRegular(const std::string& path) { return Error(path + ": not a regular file"); }

// ---- Temporary files -------------------------------------------------------

// Whether an unnamed file can be given a name later: linkat() reaches it
// through /proc/self/fd.
[[maybe_unused]] bool canLinkUnnamed() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

// A file in dir that has no name, or -1 with errno set.
int openUnnamed([[maybe_unused]] const std::string& dir) {
#if defined(O_TMPFILE)
  if (canLinkUnnamed()) {
    return guarded(FileStep::kUnnamedTemp,
                   [&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  }
#endif
  errno = EOPNOTSUPP;
  return -1;
}

// ".NAME.kr-XXXXXX" in dir, cut so that it stays within the name limit of
// common file systems (255 bytes) whatever the length of NAME.
std::string tempTemplate(const std::string& dir, const std::string& base) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kFixed = sizeof(".") - 1 + sizeof(".kr-XXXXXX") - 1;
  std::string name = "." + base.substr(0, kNameMax - kFixed) + ".kr-XXXXXX";
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// A new named file in dir; its name goes to *name. -1 with errno set.
int openNamed(const std::string& dir, const std::string& base, std::string* name) {
  std::string tmpl = tempTemplate(dir, base);
  int fd = guarded(FileStep::kNamedTemp, [&] { return ::mkostemp(tmpl.data(), O_CLOEXEC); });
  if (fd >= 0) *name = tmpl;
  return fd;
}

// Somewhere to keep the new content of a file rewritten in place: a file
// without a name beside the target or, when its folder takes no new file,
// in the temporary folder.
int openStage(const std::string& dir) {
  const char* tmpdir = std::getenv("TMPDIR");
  for (const std::string& where : {dir, std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp")}) {
    int fd = openUnnamed(where);
    if (fd >= 0) return fd;
    std::string name;
    fd = openNamed(where, "kr-stage", &name);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
  }
  return -1;
}

// ---- Extended attributes ---------------------------------------------------

#if defined(__APPLE__)
ssize_t listAttrs(int fd, char* buf, size_t n) { return ::flistxattr(fd, buf, n, 0); }
ssize_t getAttr(int fd, const char* name, void* buf, size_t n) { return ::fgetxattr(fd, name, buf, n, 0, 0); }
int setAttr(int fd, const char* name, const void* v, size_t n) { return ::fsetxattr(fd, name, v, n, 0, 0); }
int removeAttr(int fd, const char* name) { return ::fremovexattr(fd, name, 0); }
#else
ssize_t listAttrs(int fd, char* buf, size_t n) { return ::flistxattr(fd, buf, n); }
ssize_t getAttr(int fd, const char* name, void* buf, size_t n) { return ::fgetxattr(fd, name, buf, n); }
int setAttr(int fd, const char* name, const void* v, size_t n) { return ::fsetxattr(fd, name, v, n, 0); }
int removeAttr(int fd, const char* name) { return ::fremovexattr(fd, name); }
#endif

// The names of fd's extended attributes; false when they cannot be listed.
bool attrNames(int fd, std::vector<std::string>* names) {
  names->clear();
  for (int attempt = 0; attempt < 4; attempt++) {
    ssize_t n = listAttrs(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP || errno == EOPNOTSUPP;  // none on this file system
    if (n == 0) return true;
    std::vector<char> buf(static_cast<size_t>(n));
    n = listAttrs(fd, buf.data(), buf.size());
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
    ssize_t n = getAttr(from, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    std::vector<char> value(static_cast<size_t>(n) + 1);
    n = getAttr(from, name.c_str(), value.data(), value.size());
    if (n < 0 || setAttr(to, name.c_str(), value.data(), static_cast<size_t>(n)) != 0) return false;
  }
  for (const std::string& name : present) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (name.rfind("security.", 0) == 0) continue;
    if (removeAttr(to, name.c_str()) != 0) return false;
  }
#if defined(__APPLE__)
  // ACLs here are not attributes; a file with one is rewritten in place.
  if (acl_t acl = ::acl_get_fd_np(from, ACL_TYPE_EXTENDED)) {
    ::acl_free(acl);
    return false;
  }
#endif
  return true;
}

// Everything a new file would not carry over that ordinary attributes do
// not cover, such as the flags of BSD file systems.
bool hasFileFlags([[maybe_unused]] const struct stat& st) {
#if defined(__APPLE__)
  return st.st_flags != 0;
#else
  return false;
#endif
}

// ---- Writing ---------------------------------------------------------------

Error writeAll(int fd, std::string_view data, const std::string& path, off_t* offset) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    size_t chunk = std::min(left, size_t{1} << 30);
    ssize_t n = guarded(FileStep::kWrite, [&] {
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

// Makes sure that writing size bytes over fd from its start cannot run out
// of space. The file's content is unchanged on success and on failure.
Error reserve(int fd, off_t old_size, off_t size, const std::string& path) {
  if (int err = injected(FileStep::kAllocate)) {
    if (err != EOPNOTSUPP) return Error::FromErrno("write", path, err);
  } else {
#if defined(__linux__)
    // Reserves blocks for holes and for the part past the end alike,
    // without changing the length.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return Error();
    if (errno != EOPNOTSUPP && errno != ENOSYS) return Error::FromErrno("write", path, errno);
#endif
  }
  // Where space cannot be reserved by itself, the part past the end is
  // written as zeros first and cut off again if that fails.
  if (size <= old_size) return Error();
  static const char kZeros[65536] = {};
  off_t at = old_size;
  while (at < size) {
    size_t n = static_cast<size_t>(std::min<off_t>(size - at, sizeof kZeros));
    if (Error err = writeAll(fd, std::string_view(kZeros, n), path, &at)) {
      while (::ftruncate(fd, old_size) != 0 && errno == EINTR) {
      }
      return err;
    }
  }
  return Error();
}

void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename itself has happened
  ::close(fd);
}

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
  if (!S_ISREG(st.st_mode)) return notRegular(path);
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

Result<std::string> ReadAll(int fd, const std::string& name, size_t limit) {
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

Result<AtomicFile> AtomicFile::Open(const std::string& path, mode_t new_mode) {
  return open(path, new_mode, false);
}

Result<AtomicFile> AtomicFile::OpenSecret(const std::string& path) { return open(path, 0600, true); }

Result<AtomicFile> AtomicFile::open(const std::string& path, mode_t new_mode, bool secret) {
  ignoreFileSizeSignal();
  auto resolved = resolveLinks(path);
  if (!resolved.ok()) return resolved.error();

  AtomicFile f;
  f.path_ = path;
  f.target_ = std::move(*resolved);
  f.secret_ = secret;
  f.mode_ = secret ? new_mode : new_mode & ~currentUmask();
  const std::string dir = dirOf(f.target_);

  struct stat st;
  if (::stat(f.target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    // The check a shell's `>` makes: with O_CREAT the kernel also applies
    // its rules for other users' files in shared folders. Never truncates.
    f.target_fd_ = Fd(::open(f.target_.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             f.mode_));
    if (!f.target_fd_.valid()) return Error::FromErrno("open", path, errno);
    if (::fstat(f.target_fd_.get(), &st) != 0) return Error::FromErrno("open", path, errno);
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    f.exists_ = true;
    if (!secret) f.mode_ = st.st_mode & 07777;
    f.uid_ = st.st_uid;
    f.gid_ = st.st_gid;
    f.size_ = st.st_size;
    // Renaming a new file over one of several names would part it from
    // the others.
    f.in_place_ = st.st_nlink > 1 || hasFileFlags(st);
  } else if (errno != ENOENT) {
    return Error::FromErrno("open", path, errno);
  }

  if (!f.in_place_) {
    int fd = openUnnamed(dir);
    if (fd < 0) fd = openNamed(dir, baseOf(f.target_), &f.temp_name_);
    int err = errno;
    if (fd >= 0) {
      f.temp_ = Fd(fd);
      if (!f.temp_name_.empty()) registerTemp(f.temp_name_);
    } else if (!f.exists_) {
      return Error::FromErrno("open", path, err);
    } else {
      f.in_place_ = true;  // the folder takes no new file
    }
  }
  if (f.exists_ && !f.in_place_) {
    // A new file must carry everything the old one had, or the old one is
    // rewritten where it is.
    struct stat tst;
    bool same = ::fstat(f.temp_.get(), &tst) == 0 && tst.st_uid == f.uid_ && tst.st_gid == f.gid_;
    if (!same && guarded(FileStep::kOwner, [&] { return ::fchown(f.temp_.get(), f.uid_, f.gid_); }) != 0) {
      f.in_place_ = true;
    } else if (!copyAttributes(f.target_fd_.get(), f.temp_.get())) {
      f.in_place_ = true;
    }
    if (f.in_place_) f.discard();
  }
  if (f.in_place_) {
    f.temp_ = Fd(openStage(dir));
    if (!f.temp_.valid()) return Error::FromErrno("open", path, errno);
  } else {
    f.target_fd_ = Fd();
  }
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept { *this = std::move(other); }

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    temp_name_ = std::exchange(other.temp_name_, std::string());
    target_fd_ = std::move(other.target_fd_);
    exists_ = other.exists_;
    in_place_ = other.in_place_;
    secret_ = other.secret_;
    mode_ = other.mode_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    size_ = other.size_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  temp_ = Fd();
  if (!temp_name_.empty()) {
    ::unlink(temp_name_.c_str());
    unregisterTemp(temp_name_);
    temp_name_.clear();
  }
}

Error AtomicFile::fail(const char* op, int err) {
  failure_ = Error::FromErrno(op, path_, err);
  discard();
  target_fd_ = Fd();
  return failure_;
}

Error AtomicFile::Write(std::string_view data) {
  if (!temp_.valid()) return failure_ ? failure_ : Error::FromErrno("write", path_, EBADF);
  if (Error err = writeAll(temp_.get(), data, path_, nullptr)) {
    failure_ = err;
    discard();
    target_fd_ = Fd();
    return failure_;
  }
  return Error();
}

Error AtomicFile::Commit() {
  if (!temp_.valid()) return failure_ ? failure_ : Error::FromErrno("write", path_, EBADF);
  Error err = in_place_ ? commitInPlace() : commitByRename();
  discard();
  target_fd_ = Fd();
  return err;
}

Error AtomicFile::commitByRename() {
  int fd = temp_.get();
  if (::fchmod(fd, mode_) != 0) return fail("chmod", errno);
  if (guarded(FileStep::kSync, [&] { return ::fsync(fd); }) != 0) return fail("sync", errno);
  HeldSignals held;
  if (temp_name_.empty()) {
    // An unnamed file gets a name only now: straight under the target's
    // when it is new, else under a temporary one that is renamed over it.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    auto link = [&](const std::string& to) {
      return guarded(FileStep::kRename,
                     [&] { return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW); });
    };
    if (!exists_) {
      if (link(target_) == 0) return Error();
      if (errno != EEXIST) return fail("rename", errno);
    }
    for (int attempt = 0;; attempt++) {
      std::string name = tempTemplate(dirOf(target_), baseOf(target_));
      // mkstemp's letters, without creating the file.
      static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      unsigned char random[6];
      if (::getentropy(random, sizeof random) != 0) return fail("rename", errno);
      for (size_t i = 0; i < 6; i++) name[name.size() - 6 + i] = kLetters[random[i] % (sizeof kLetters - 1)];
      if (link(name) == 0) {
        temp_name_ = name;
        registerTemp(temp_name_);
        break;
      }
      if (errno != EEXIST || attempt == 100) return fail("rename", errno);
    }
  }
  if (guarded(FileStep::kRename, [&] { return ::rename(temp_name_.c_str(), target_.c_str()); }) != 0) {
    return fail("rename", errno);
  }
  unregisterTemp(temp_name_);
  temp_name_.clear();
  syncFolder(dirOf(target_));
  return Error();
}

Error AtomicFile::commitInPlace() {
  int from = temp_.get();
  int to = target_fd_.get();
  off_t size = ::lseek(from, 0, SEEK_END);
  if (size < 0) return fail("write", errno);
  HeldSignals held;
  if (secret_ && ::fchmod(to, mode_) != 0) return fail("chmod", errno);
  struct stat st;
  if (::fstat(to, &st) == 0) size_ = st.st_size;
  if (Error err = reserve(to, size_, size, path_)) {
    failure_ = err;
    return err;
  }
  std::vector<char> buf(size_t{1} << 20);
  off_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("read", n < 0 ? errno : EIO);
    off_t out = at;
    if (Error err = writeAll(to, std::string_view(buf.data(), static_cast<size_t>(n)), path_, &out)) {
      failure_ = err;
      return err;
    }
    at += n;
  }
  while (::ftruncate(to, size) != 0) {
    if (errno != EINTR) return fail("truncate", errno);
  }
  if (guarded(FileStep::kSync, [&] { return ::fsync(to); }) != 0) return fail("sync", errno);
  return Error();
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
