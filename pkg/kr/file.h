#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"

// The one way kr reads and rewrites a user's files.
//
// Reading (OpenInput, ReadFile):
// - Only a regular file is read, named directly or through symbolic links.
//   A FIFO, a device, a socket, a directory or a file of a pseudo file
//   system (/proc, /sys) is refused with "NAME: not a regular file". The
//   path is looked at before it is opened and the opened descriptor again,
//   so that a file swapped in between is refused too. Opening never blocks.
//
// Rewriting (AtomicFile, WriteFileAtomic, EditFile, WriteNewFile):
// - The kernel resolves every path and link, so every rule it has applies
//   (permissions, mount options such as nosymfollow, its protection of
//   links and files in shared sticky folders): whatever a shell's `>`
//   would refuse is refused with the kernel's own words ("open NAME:
//   Permission denied"), and nothing is changed. kr never follows a link by
//   itself.
// - Only a regular file is replaced; anything else is refused, as above.
// - What was read is what is replaced: the file is opened once, read
//   through that descriptor, and the new content goes in only while the
//   name still leads to that same file (device and inode). Where the system
//   swaps two names in one step, the new file is swapped in, the file
//   swapped out is checked, and it is swapped back if it is not the one
//   read. Otherwise the run fails with "NAME: changed while it was being
//   rewritten", and both the new entry and the file read stay as they are.
// - Two rewrites of one file never mix: each holds an advisory lock on the
//   file from opening to the end, and the other waits (for a minute at most,
//   then "NAME: locked by another program").
// - Content equal to what is there changes nothing: the file keeps its
//   inode, mode and modification time.
// - When nothing is lost by it, the new content goes to a temporary file
//   beside the target that then takes its place: a reader or a crash sees
//   the old content or the new, never a mix. It takes the target's mode,
//   owner and group and its extended attributes (POSIX ACLs among them).
// - Otherwise the file is rewritten in place, keeping its inode: when it is
//   named through a symbolic link (a link stays a link), has several hard
//   links, has an owner, group, attribute or ACL that a new file cannot be
//   given, or when its folder takes no new file. Before the first byte
//   changes, the space is reserved and a whole copy of the old content is
//   written and synced beside the file (".NAME.kr-backup-XXXXXX"; in the
//   temporary folder where the folder takes no new file). Signals are held
//   while the content goes in. Any failure puts the old content back and
//   says so ("...; the old content was put back"); a crash leaves the copy,
//   so nothing is lost. On success the copy is removed. Every mode bit is
//   kept, setgid included.
// - No temporary file is left behind. Where the system has unnamed
//   temporary files (O_TMPFILE), the new content has no name until it is
//   put in place, so that not even SIGKILL leaves one. Elsewhere a named
//   temporary file is removed on failure, on destruction and on a stop
//   signal (signals.h). A write past the file-size limit fails with EFBIG
//   instead of ending the process.
// - Temporary names stay within the file system's name limit, cut at a
//   character boundary, so any valid name can be rewritten.
// - A new file that must not replace anything (WriteNewFile,
//   AtomicFile::Create) appears in one step and never through a link:
//   whatever holds the name by then, a dangling link included, makes it
//   fail with "create NAME: File exists".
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

struct AtomicFileState;

// A file written in pieces that replaces path in one step, as the contract
// above says. Errors name path as given.
class AtomicFile {
 public:
  // Replaces whatever regular file path holds, or makes it. A new file
  // gets new_mode less the umask; an existing one keeps its mode.
  static Result<AtomicFile> Open(const std::string& path, mode_t new_mode = 0644);
  // For a secret: the file ends up 0600, as WriteSecretFile says.
  static Result<AtomicFile> OpenSecret(const std::string& path);
  // Rewrites the existing file at path from its content, read through
  // source(). A file that can be read but not written opens all the same;
  // Write() and Commit() then fail as the open for writing did.
  static Result<AtomicFile> Rewrite(const std::string& path);
  // Makes the new file path (mode less the umask); fails with "create
  // PATH: File exists" (code() EEXIST) when anything holds the name, now
  // or at Commit().
  static Result<AtomicFile> Create(const std::string& path, mode_t mode = 0644);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a Commit(), drops the new content; the target stays as it was.
  ~AtomicFile();

  // The file being replaced, open for reading from its start (Rewrite
  // only; -1 otherwise).
  int source() const;
  // All of source(): "read PATH: reason" on failure.
  Result<std::string> ReadSource();
  // Why a Commit() cannot succeed, known before any content is written
  // (the file cannot be written); success otherwise.
  Error WriteError() const;

  // Appends data to the new content ("write PATH: reason"). After a
  // failure nothing more is taken and Commit() returns that failure.
  Error Write(std::string_view data);

  // Puts the new content in place. On failure the target holds its old
  // content. Either way the file takes no more writes.
  Error Commit();

  // True when Commit() will rewrite the target in place (see above).
  bool in_place() const;

 private:
  explicit AtomicFile(std::unique_ptr<AtomicFileState> state);
  std::unique_ptr<AtomicFileState> s_;
};

// Replaces path's content with data, as an AtomicFile written in one piece.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode = 0644);

// As WriteFileAtomic, for content no one else may read (tokens, client
// secrets): the file ends up with mode 0600 whatever it had before, and a
// file rewritten in place is narrowed before the first byte arrives.
Error WriteSecretFile(const std::string& path, std::string_view data);

// Makes the new file path holding data, as AtomicFile::Create.
Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads the file at path and replaces its content with what edit makes of
// it, as AtomicFile::Rewrite; an error from edit ends the rewrite and comes
// back as it is. Running out of memory reads "PATH: Cannot allocate
// memory".
Error EditFile(const std::string& path, const std::function<Result<std::string>(std::string)>& edit);

// The steps of a rewrite that can fail half-way, for tests that make one of
// them fail (see ScopedFileFault).
enum class FileStep {
  kUnnamedTemp,  // creating an unnamed temporary file (O_TMPFILE)
  kNamedTemp,    // creating a named temporary file beside the target
  kOwner,        // giving the temporary file the target's owner and group
  kAttributes,   // copying extended attributes to the temporary file
  kWrite,        // writing the new content to the temporary file
  kAllocate,     // reserving the space for an in-place rewrite
  kBackup,       // writing the copy of the old content (in place)
  kCopy,         // each piece of new content written over the old (in place)
  kSync,         // making the new content durable
  kRename,       // linking or renaming the temporary file into place
};

struct Fault;

// While alive, the skip+1-th next call of step fails with err. Several may
// be alive at once; for tests only.
class ScopedFileFault {
 public:
  // As err: the call is made, then the process is killed (SIGKILL), as a
  // crash right after that step would end it.
  static constexpr int kKill = -1;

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
