#include "pkg/kr_todo/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

// The portable build reads one file at a time everywhere.
#if defined(KR_TODO_URING) && !defined(KR_PORTABLE)
#define KR_TODO_BATCHED 1
#include <liburing.h>
#endif

namespace kr_todo {

bool ReadAvailable(ReadImpl impl) {
  switch (impl) {
    case ReadImpl::kPlain:
      return true;
    case ReadImpl::kBatched:
#ifdef KR_TODO_BATCHED
      return true;
#else
      return false;
#endif
  }
  return false;
}

ReadImpl DefaultRead() { return ReadAvailable(ReadImpl::kBatched) ? ReadImpl::kBatched : ReadImpl::kPlain; }

kr::Error NotRegular(const std::string& path) { return kr::Error(path + ": not a regular file"); }

// A worker's buffer, through which a file longer than it is read in pieces
// that end at a line break, carrying the unfinished line over to the next.
class FileReader::Pieces {
 public:
  explicit Pieces(size_t size) : cap_(size < 64 ? 64 : size), data_(new char[cap_]) {}

  // Reads a regular file whose first bytes (from offset 0) are first, going
  // on with read_at(buf, len, offset), which returns a byte count or a
  // negated errno; a read that returns less than asked ends the file. Hands
  // each piece to visit; returns the errno of a failed read, or 0.
  template <typename ReadAt, typename Visit>
  int Run(std::string_view first, ReadAt read_at, const Visit& visit) {
    size_t have = 0;
    uint64_t offset = first.size();
    // The lines complete in first go out from where they are; the rest is
    // carried into the buffer.
    size_t nl = first.rfind('\n');
    if (nl != std::string_view::npos) {
      visit(Piece{first.substr(0, nl + 1), false});
      first.remove_prefix(nl + 1);
    }
    if (!first.empty()) {
      while (cap_ < first.size()) grow(0);
      std::memcpy(data_.get(), first.data(), first.size());
      have = first.size();
    }
    for (;;) {
      if (have == cap_) {
        nl = std::string_view(data_.get(), have).rfind('\n');
        if (nl == std::string_view::npos) {
          grow(have);  // one line longer than the buffer
        } else {
          visit(Piece{std::string_view(data_.get(), nl + 1), false});
          have -= nl + 1;
          std::memmove(data_.get(), data_.get() + nl + 1, have);
        }
      }
      const size_t ask = cap_ - have;
      const long n = read_at(data_.get() + have, ask, offset);
      if (n < 0) return static_cast<int>(-n);
      have += static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
      if (static_cast<size_t>(n) < ask) {
        visit(Piece{std::string_view(data_.get(), have), true});
        return 0;
      }
    }
  }

 private:
  void grow(size_t keep) {
    size_t cap = cap_ * 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  size_t cap_;
  std::unique_ptr<char[]> data_;
};

namespace {

// Opening cannot wait (a named pipe opens at once without a writer), nor
// make a terminal ours; what was opened is checked before it is read.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

long preadAll(int fd, char* buf, size_t len, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

// Reads one file at a time. It keeps the directory of the last file open:
// files come directory by directory, and opening a name in an open
// directory spares the kernel the lookup of every directory on the path.
// That is also how a path longer than the system's limit is opened.
class FileReader::Single {
 public:
  explicit Single(Pieces* pieces) : pieces_(pieces) {}
  ~Single() { closeDir(); }

  // Reads path in pieces, as FileReader::Read does for one file.
  template <typename Visit>
  void Read(const std::string& path, Seen seen, const Visit& visit) {
    if (seen == Seen::kSpecial) return visit(NotRegular(path));
    if (seen == Seen::kOther) {
      // A link is looked at before it is opened: a link to a device is
      // reported without opening the device.
      struct stat st;
      if (statPath(path, &st) != 0) return visit(kr::Error::FromErrno("open", path, errno));
      if (!S_ISREG(st.st_mode)) return visit(NotRegular(path));
    }
    int fd = open(path);
    if (fd < 0) return visit(kr::Error::FromErrno("open", path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return visit(kr::Error::FromErrno("read", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return visit(NotRegular(path));
    }
    int err = pieces_->Run(
        std::string_view(), [fd](char* buf, size_t len, uint64_t off) { return preadAll(fd, buf, len, off); },
        [&](const Piece& piece) { visit(piece); });
    ::close(fd);
    if (err != 0) visit(kr::Error::FromErrno("read", path, err));
  }

 private:
  // The file's directory and name: "a/b.go" is "a" and "b.go", "/b.go" is
  // "/" and "b.go", "b.go" has no directory.
  static std::string_view dirOf(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  }

  int open(const std::string& path) {
    std::string_view dir = dirOf(path);
    if (dir.empty()) return ::open(path.c_str(), kOpenFlags);
    const char* name = path.c_str() + path.rfind('/') + 1;
    if (!enterDir(dir)) {
      // Opened by its path, the file reports why its directory could not
      // be; a path over the limit reports that.
      return ::open(path.c_str(), kOpenFlags);
    }
    return ::openat(dir_fd_, name, kOpenFlags);
  }

  int statPath(const std::string& path, struct stat* st) {
    std::string_view dir = dirOf(path);
    if (dir.empty() || path.size() < PATH_MAX || !enterDir(dir)) return ::stat(path.c_str(), st);
    return ::fstatat(dir_fd_, path.c_str() + path.rfind('/') + 1, st, 0);
  }

  // Whether dir_fd_ is dir, opening it if needed. A directory below the
  // open one, or one whose path is longer than the limit, is opened one
  // name at a time from the nearest directory at hand.
  bool enterDir(std::string_view dir) {
    if (dir_fd_ >= 0 && dir == dir_) return true;
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    size_t done = 0;  // how much of dir the descriptor at hand names
    int from = -1;
    if (dir_fd_ >= 0 && dir.size() > dir_.size() && dir.compare(0, dir_.size(), dir_) == 0 &&
        (dir[dir_.size()] == '/' || dir_ == "/")) {
      from = dir_fd_;
      done = dir_.size();
      dir_fd_ = -1;
    } else {
      closeDir();
      if (dir.size() < PATH_MAX) {
        dir_.assign(dir);
        dir_fd_ = ::open(dir_.c_str(), kDirFlags);
        return dir_fd_ >= 0;
      }
      from = ::open(dir[0] == '/' ? "/" : ".", kDirFlags);
      if (from < 0) return false;
    }
    while (done < dir.size()) {
      while (done < dir.size() && dir[done] == '/') done++;
      size_t end = std::min(dir.find('/', done), dir.size());
      if (end == done) break;
      const std::string name(dir.substr(done, end - done));
      int next = ::openat(from, name.c_str(), kDirFlags);
      ::close(from);
      if (next < 0) {
        dir_.clear();
        return false;
      }
      from = next;
      done = end;
    }
    dir_.assign(dir);
    dir_fd_ = from;
    return true;
  }

  void closeDir() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    dir_.clear();
  }

  Pieces* pieces_;
  std::string dir_;
  int dir_fd_ = -1;
};

#ifdef KR_TODO_BATCHED

// Reads the first part of a batch of regular files with one call into the
// kernel: per file a chain of open (into a slot of the ring's own file
// table, so the later requests can name it before it exists), a check that
// it is no named pipe, and a read into the file's own buffer. A file stays
// in its slot until the next batch, so that one that fills its buffer can
// be read on through the ring; the next open into the slot closes it.
class FileReader::Batch {
 public:
  static constexpr size_t kSlot = 64 * 1024;

  // Null when the kernel cannot set up the ring (too old, or io_uring
  // turned off), in which case files are read one at a time.
  static std::unique_ptr<Batch> Make() {
    auto b = std::unique_ptr<Batch>(new Batch());
    if (io_uring_queue_init(4 * kBatch, &b->ring_, 0) != 0) return nullptr;
    b->ready_ = true;
    if (io_uring_register_files_sparse(&b->ring_, kBatch) != 0) return nullptr;
    b->data_.reset(new char[kSlot * kBatch]);
    return b;
  }

  ~Batch() {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  // Whether files[k] goes through the ring: a regular file whose path the
  // kernel takes whole. The others are read one at a time.
  static bool Takes(const FileToRead& file) { return file.seen == Seen::kRegular && file.path->size() < PATH_MAX; }

  // Reads the files among files[0..n) that it Takes, and sets each one's
  // outcome: ok(k), or not, in which case it is to be read one at a time,
  // which says why. False when the ring itself fails: then what it holds
  // can no longer be told apart, and it must not be used again.
  bool Run(const FileToRead* files, size_t n) {
    unsigned want = 0;
    for (size_t k = 0; k < n; k++) {
      open_[k] = check_[k] = read_[k] = -ECANCELED;
      if (!Takes(files[k])) continue;
      const unsigned slot = static_cast<unsigned>(k);
      io_uring_sqe* sqe;
      if (occupied_[k]) {
        // A hard link: the open goes on whatever the close says.
        sqe = io_uring_get_sqe(&ring_);
        io_uring_prep_close_direct(sqe, slot);
        sqe->flags |= IOSQE_IO_HARDLINK;
        sqe->user_data = tag(k, kClose);
        occupied_[k] = false;
        want++;
      }
      // No O_CLOEXEC: a slot of the ring's table is no descriptor of the
      // process, and the kernel refuses the flag for one. O_NOFOLLOW: a
      // file that became a link since the walk is read one at a time.
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_openat_direct(sqe, AT_FDCWD, files[k].path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW,
                                  0, slot);
      sqe->flags |= IOSQE_IO_LINK;
      sqe->user_data = tag(k, kOpen);
      // The advice changes nothing for a regular file, and fails for a
      // named pipe (one swapped in since the walk), which cancels the read.
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_fadvise(sqe, static_cast<int>(slot), 0, 0, POSIX_FADV_NORMAL);
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
      sqe->user_data = tag(k, kCheck);
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_read(sqe, static_cast<int>(slot), data_.get() + k * kSlot, kSlot, 0);
      sqe->flags |= IOSQE_FIXED_FILE;
      sqe->user_data = tag(k, kRead);
      want += 3;
    }
    if (want == 0) return true;
    if (io_uring_submit_and_wait(&ring_, want) < 0) return false;
    for (; want > 0; want--) {
      io_uring_cqe* cqe = nullptr;
      if (!waitCqe(&cqe)) return false;
      const size_t k = cqe->user_data / 4;
      switch (cqe->user_data % 4) {
        case kOpen:
          open_[k] = cqe->res;
          occupied_[k] = cqe->res >= 0;
          break;
        case kCheck: check_[k] = cqe->res; break;
        case kRead: read_[k] = cqe->res; break;
        default: break;  // a failed close of a file only read loses nothing
      }
      io_uring_cqe_seen(&ring_, cqe);
    }
    return true;
  }

  bool ok(size_t k) const { return open_[k] >= 0 && check_[k] >= 0 && read_[k] >= 0; }
  std::string_view text(size_t k) const {
    return std::string_view(data_.get() + k * kSlot, static_cast<size_t>(read_[k]));
  }

  // Reads on from file k, still open in its slot after Run: len bytes at
  // offset into buf. A byte count, or a negated errno.
  long ReadMore(size_t k, char* buf, size_t len, uint64_t offset, bool* ring_failed) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_read(sqe, static_cast<int>(k), buf, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)), offset);
    sqe->flags |= IOSQE_FIXED_FILE;
    sqe->user_data = tag(k, kRead);
    io_uring_cqe* cqe = nullptr;
    if (io_uring_submit_and_wait(&ring_, 1) < 0 || !waitCqe(&cqe)) {
      *ring_failed = true;
      return -EIO;
    }
    long res = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    return res;
  }

 private:
  enum Op { kOpen = 0, kCheck = 1, kRead = 2, kClose = 3 };
  Batch() = default;

  static uint64_t tag(size_t k, Op op) { return k * 4 + op; }

  bool waitCqe(io_uring_cqe** cqe) {
    for (;;) {
      int rc = io_uring_wait_cqe(&ring_, cqe);
      if (rc == 0) return true;
      if (rc != -EINTR) return false;
    }
  }

  io_uring ring_{};
  bool ready_ = false;
  std::unique_ptr<char[]> data_;
  int open_[kBatch] = {};
  int check_[kBatch] = {};
  int read_[kBatch] = {};
  bool occupied_[kBatch] = {};
};

#else

class FileReader::Batch {
 public:
  static constexpr size_t kSlot = 0;
  static std::unique_ptr<Batch> Make() { return nullptr; }
  static bool Takes(const FileToRead&) { return false; }
  bool Run(const FileToRead*, size_t) { return false; }
  bool ok(size_t) const { return false; }
  std::string_view text(size_t) const { return {}; }
  long ReadMore(size_t, char*, size_t, uint64_t, bool* ring_failed) {
    *ring_failed = true;
    return -ENOSYS;
  }
};

#endif

FileReader::FileReader(ReadImpl impl, size_t buffer)
    : pieces_(std::make_unique<Pieces>(buffer)), single_(std::make_unique<Single>(pieces_.get())) {
  if (impl == ReadImpl::kBatched) batch_ = Batch::Make();
}

FileReader::~FileReader() = default;

void FileReader::Read(const FileToRead* files, size_t n, const Visit& visit) {
  if (batch_ != nullptr && !batch_->Run(files, n)) {
    // Kept, not destroyed: requests the kernel may still hold write into
    // its buffers.
    broken_ = std::move(batch_);
  }
  for (size_t k = 0; k < n; k++) {
    const std::string& path = *files[k].path;
    auto one = [&](const kr::Result<Piece>& piece) { visit(k, piece); };
    if (batch_ == nullptr || !Batch::Takes(files[k]) || !batch_->ok(k)) {
      // Whatever failed in the ring, the usual calls find again and
      // report, or read.
      single_->Read(path, files[k].seen, one);
      continue;
    }
    std::string_view first = batch_->text(k);
    if (first.size() < Batch::kSlot) {
      one(Piece{first, true});
      continue;
    }
    // Maybe longer than its buffer: read on from where the ring stopped.
    bool ring_failed = false;
    int err = pieces_->Run(
        first,
        [&](char* buf, size_t len, uint64_t off) { return batch_->ReadMore(k, buf, len, off, &ring_failed); },
        [&](const Piece& piece) { one(piece); });
    if (ring_failed) {
      broken_ = std::move(batch_);
      one(kr::Error("read " + path + ": the batched reader failed"));
    } else if (err != 0) {
      one(kr::Error::FromErrno("read", path, err));
    }
  }
}

}  // namespace kr_todo
