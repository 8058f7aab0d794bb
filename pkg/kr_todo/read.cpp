#include "pkg/kr_todo/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef KR_TODO_URING
#include <liburing.h>
#endif

namespace kr_todo {

bool ReadAvailable(ReadImpl impl) {
  switch (impl) {
    case ReadImpl::kPlain:
      return true;
    case ReadImpl::kBatched:
#ifdef KR_TODO_URING
      return true;
#else
      return false;
#endif
  }
  return false;
}

ReadImpl Reading = ReadAvailable(ReadImpl::kBatched) ? ReadImpl::kBatched : ReadImpl::kPlain;

// Reads one file at a time. It keeps the directory of the last file open:
// files come directory by directory, and opening a name in an open
// directory spares the kernel the lookup of every directory on the path.
class FileReader::Single {
 public:
  Single() = default;
  ~Single() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  // Reads path whole. The view stays valid until the next Read.
  kr::Result<std::string_view> Read(const std::string& path, bool regular) {
    // O_NONBLOCK: a named pipe among the sources reads as empty instead of
    // waiting for a writer; regular files ignore the flag.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    size_t slash = path.rfind('/');
    int fd = -1;
    if (slash != std::string::npos && slash > 0 && enterDir(std::string_view(path).substr(0, slash))) {
      fd = ::openat(dir_fd_, path.c_str() + slash + 1, kFlags);
    } else {
      fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0) return kr::Error::FromErrno("open", path, errno);
    size_t len = 0;
    for (;;) {
      if (len == cap_) grow();
      ssize_t n = ::read(fd, data_.get() + len, cap_ - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return kr::Error::FromErrno("read", path, err);
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);
      if (regular && len < cap_) break;
    }
    ::close(fd);
    return std::string_view(data_.get(), len);
  }

 private:
  // Whether dir_fd_ is dir, opening it if needed. On failure the caller
  // opens the file by its path, which then reports why.
  bool enterDir(std::string_view dir) {
    if (dir_fd_ >= 0 && dir == dir_) return true;
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_.assign(dir);
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir_fd_ >= 0;
  }

  void grow() {
    size_t cap = cap_ == 0 ? kInitial : cap_ * 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (cap_ > 0) std::memcpy(bigger.get(), data_.get(), cap_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  static constexpr size_t kInitial = 256 * 1024;
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  std::string dir_;
  int dir_fd_ = -1;
};

#ifdef KR_TODO_URING

// Reads a batch of regular files with one call into the kernel: per file a
// chain of open (into a slot of the ring's own file table, so the read can
// name it before it exists), read into the file's own buffer, and close.
// A file that fills its buffer may be longer; the caller reads it again.
class FileReader::Batch {
 public:
  static constexpr size_t kSlot = 64 * 1024;

  // Null when the kernel cannot set up the ring (too old, or io_uring
  // turned off), in which case files are read one at a time.
  static std::unique_ptr<Batch> Make() {
    auto b = std::unique_ptr<Batch>(new Batch());
    if (io_uring_queue_init(3 * kBatch, &b->ring_, 0) != 0) return nullptr;
    b->ready_ = true;
    if (io_uring_register_files_sparse(&b->ring_, kBatch) != 0) return nullptr;
    b->data_.reset(new char[kSlot * kBatch]);
    return b;
  }

  ~Batch() {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  // Reads the regular files among files[0..n) (the others are left alone)
  // and sets each one's outcome: open_[k] and read_[k] hold 0 or a byte
  // count, or a negated errno. False when the ring itself fails: then what
  // it holds can no longer be told apart, and it must not be used again.
  bool Run(const FileToRead* files, size_t n) {
    unsigned chains = 0;
    for (size_t k = 0; k < n; k++) {
      if (!files[k].regular) continue;
      const unsigned slot = static_cast<unsigned>(k);
      // No O_CLOEXEC: a slot of the ring's table is no descriptor of the
      // process, and the kernel refuses the flag for one.
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_openat_direct(sqe, AT_FDCWD, files[k].path->c_str(), O_RDONLY, 0, slot);
      sqe->flags |= IOSQE_IO_LINK;
      sqe->user_data = k * 4 + kOpen;
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_read(sqe, static_cast<int>(slot), data_.get() + k * kSlot, kSlot, 0);
      // A hard link: a short read, the usual end of a file, would cancel
      // the close after an ordinary one.
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      sqe->user_data = k * 4 + kRead;
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_close_direct(sqe, slot);
      sqe->user_data = k * 4 + kClose;
      chains++;
    }
    if (chains == 0) return true;
    unsigned want = 3 * chains;
    if (io_uring_submit_and_wait(&ring_, want) < 0) return false;
    while (want > 0) {
      io_uring_cqe* cqe = nullptr;
      int rc = io_uring_wait_cqe(&ring_, &cqe);
      if (rc == -EINTR) continue;
      if (rc < 0) return false;
      const size_t k = cqe->user_data / 4;
      switch (cqe->user_data % 4) {
        case kOpen: open_[k] = cqe->res; break;
        case kRead: read_[k] = cqe->res; break;
        default: break;  // a failed close of a file only read loses nothing
      }
      io_uring_cqe_seen(&ring_, cqe);
      want--;
    }
    return true;
  }

  int opened(size_t k) const { return open_[k]; }
  int read(size_t k) const { return read_[k]; }
  std::string_view text(size_t k) const { return std::string_view(data_.get() + k * kSlot, static_cast<size_t>(read_[k])); }

 private:
  enum Op { kOpen = 0, kRead = 1, kClose = 2 };
  Batch() = default;

  io_uring ring_{};
  bool ready_ = false;
  std::unique_ptr<char[]> data_;
  int open_[kBatch] = {};
  int read_[kBatch] = {};
};

#else

class FileReader::Batch {
 public:
  static std::unique_ptr<Batch> Make() { return nullptr; }
  bool Run(const FileToRead*, size_t) { return false; }
  int opened(size_t) const { return -ENOSYS; }
  int read(size_t) const { return -ENOSYS; }
  std::string_view text(size_t) const { return {}; }
  static constexpr size_t kSlot = 0;
};

#endif

FileReader::FileReader(ReadImpl impl) : single_(std::make_unique<Single>()) {
  if (impl == ReadImpl::kBatched) batch_ = Batch::Make();
}

FileReader::~FileReader() = default;

void FileReader::Read(const FileToRead* files, size_t n,
                      const std::function<void(size_t, const kr::Result<std::string_view>&)>& visit) {
  if (batch_ != nullptr && !batch_->Run(files, n)) {
    // Kept, not destroyed: requests the kernel may still hold write into
    // its buffers.
    broken_ = std::move(batch_);
  }
  if (batch_ == nullptr) {
    for (size_t k = 0; k < n; k++) visit(k, single_->Read(*files[k].path, files[k].regular));
    return;
  }
  for (size_t k = 0; k < n; k++) {
    const std::string& path = *files[k].path;
    if (!files[k].regular) {
      visit(k, single_->Read(path, false));
    } else if (batch_->opened(k) < 0) {
      visit(k, kr::Error::FromErrno("open", path, -batch_->opened(k)));
    } else if (batch_->read(k) < 0) {
      visit(k, kr::Error::FromErrno("read", path, -batch_->read(k)));
    } else if (static_cast<size_t>(batch_->read(k)) == Batch::kSlot) {
      // Maybe longer than its buffer: read it whole the usual way.
      visit(k, single_->Read(path, true));
    } else {
      visit(k, batch_->text(k));
    }
  }
}

}  // namespace kr_todo
