#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"

// The one way kr reads and rewrites a user's files.
//
// Reading (OpenInput, ReadFile):
// - Only a regular file is read, named directly or through symbolic links.
//   A FIFO, a device, a socket or a directory is refused with
//   "NAME: not a regular file" before it is opened, and checked again on the
//   opened descriptor, so that a file swapped in between is refused too.
//   Opening never blocks.
//
// Rewriting (AtomicFile, WriteFileAtomic):
// - The new content is written to a temporary file first. Until Commit()
//   the target is untouched; a failure, a signal or a crash before then
//   leaves it byte for byte as it was.
// - What is refused, leaving the target as it was: anything that is not a
//   regular file ("NAME: not a regular file"); a file the caller may not
//   write, exactly as a shell's `>` would refuse it ("open NAME: Permission
//   denied").
// - A symbolic link is followed; its final target gets the new content and
//   the link stays a link.
// - When nothing is lost by it, the temporary file sits beside the target
//   and is renamed over it: a reader or a crash sees the old content or the
//   new, never a mix. It takes the target's mode, owner and group, and its
//   extended attributes (POSIX ACLs among them).
// - Otherwise the target is rewritten in place, keeping its inode: when it
//   has several hard links, when its owner, group, attributes or ACL cannot
//   be given to a new file, or when its folder takes no new file. The space
//   for the new content is reserved before the first byte changes, so a
//   full disk or a file-size limit fails before anything is written;
//   signals are held while the content is copied in.
// - No temporary file is left behind. Where the system has unnamed
//   temporary files (O_TMPFILE), the new content has no name until it is
//   linked in, so that not even SIGKILL leaves one. Elsewhere a named
//   temporary file is removed on failure, on destruction and on SIGINT,
//   SIGTERM, SIGHUP or SIGQUIT. A write past the file-size limit fails with
//   EFBIG instead of ending the process (SIGXFSZ is ignored).
// - Temporary names stay within the file system's name limit, so any valid
//   name can be rewritten.
namespace kr {

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Whether OpenInput follows a symbolic link named as the input.
enum class Links { kFollow, kRefuse };

// Opens path for reading, as the contract above says. Fails with
// "open PATH: reason" or "PATH: not a regular file"; with Links::kRefuse a
// link named as path fails to open ("Too many levels of symbolic links").
Result<Fd> OpenInput(const std::string& path, Links links = Links::kFollow);

// The whole content of a regular file, opened as OpenInput does. Read
// errors read "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

// Reads fd until its end: each read goes into the buffer room() returns
// (the caller's own growth policy), and got(n) hears how many bytes came;
// an empty buffer ends the read early. Interrupted reads are retried. A failure reads "read NAME: reason"; an
// error from got() ends the loop and comes back as it is.
Error ReadFd(int fd, const std::string& name, const std::function<std::span<char>()>& room,
             const std::function<Error(size_t)>& got);

// Everything left to read from fd. More than limit bytes ends the read with
// "NAME: longer than LIMIT bytes".
Result<std::string> ReadAll(int fd, const std::string& name, size_t limit = SIZE_MAX);

// The first n bytes of the regular file at path, opened as OpenInput does
// without following a link, or all of it when it is shorter.
Result<std::string> ReadHead(const std::string& path, size_t n);

// A file written in pieces that replaces path in one step, as the contract
// above says. Errors name path as given.
class AtomicFile {
 public:
  // Checks the target and creates the temporary file. A new file gets
  // new_mode less the umask; an existing one keeps its mode.
  static Result<AtomicFile> Open(const std::string& path, mode_t new_mode = 0644);
  // For a secret: the file ends up 0600, as WriteSecretFile says.
  static Result<AtomicFile> OpenSecret(const std::string& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a Commit(), drops the temporary file; the target stays as it was.
  ~AtomicFile();

  // Appends data to the temporary file ("write PATH: reason"). After a
  // failure the file takes nothing more and Commit() returns that failure.
  Error Write(std::string_view data);

  // Puts the new content in place. On failure the target is as it was and
  // the temporary file is gone. Either way the file takes no more writes.
  Error Commit();

  // True when Commit() will rewrite the target in place (see above).
  bool in_place() const { return in_place_; }

 private:
  AtomicFile() = default;
  static Result<AtomicFile> open(const std::string& path, mode_t new_mode, bool secret);
  Error fail(const char* op, int err);
  Error commitByRename();
  Error commitInPlace();
  void discard();

  std::string path_;    // as given, for messages
  std::string target_;  // after following links
  Fd temp_;             // the new content
  std::string temp_name_;  // its name; empty while it has none
  Fd target_fd_;        // the target, open for writing, when rewritten in place
  bool exists_ = false;
  bool in_place_ = false;
  bool secret_ = false;
  mode_t mode_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  off_t size_ = 0;
  Error failure_;
};

// Replaces path's content with data, as an AtomicFile written in one piece.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode = 0644);

// As WriteFileAtomic, for content no one else may read (tokens, client
// secrets): the file ends up with mode 0600 whatever it had before, and a
// file rewritten in place is narrowed before the first byte arrives.
Error WriteSecretFile(const std::string& path, std::string_view data);

// The steps of a rewrite that can fail half-way, for tests that make one of
// them fail (see ScopedFileFault).
enum class FileStep {
  kUnnamedTemp,  // creating an unnamed temporary file (O_TMPFILE)
  kNamedTemp,    // creating a named temporary file beside the target
  kOwner,        // giving the temporary file the target's owner and group
  kAttributes,   // copying extended attributes to the temporary file
  kWrite,        // writing the new content (temporary file or in place)
  kAllocate,     // reserving the space for an in-place rewrite
  kSync,
  kRename,       // linking or renaming the temporary file into place
};

struct Fault;

// While alive, the skip+1-th next call of step fails with err. Several may
// be alive at once; for tests only.
class ScopedFileFault {
 public:
  ScopedFileFault(FileStep step, int err, int skip = 0);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
  // Whether the failure happened.
  bool fired() const;

 private:
  Fault* fault_;
};

}  // namespace kr
