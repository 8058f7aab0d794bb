#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace kr_todo {

// How the search reads its files. kPlain opens, reads and closes one file
// at a time with the usual system calls. kBatched hands the kernel the
// opens and reads of a batch of files in one call (io_uring, on Linux where
// the kernel allows it): on a virtual machine, where every system call is
// dear, that is most of the time a search takes. Both read the same bytes
// and report the same errors.
enum class ReadImpl { kPlain, kBatched };

// Whether impl is built and this system runs it.
bool ReadAvailable(ReadImpl impl);

// kBatched where available, else kPlain.
ReadImpl DefaultRead();

// What the walk saw at a file's name.
enum class Seen : unsigned char {
  kRegular,  // a regular file, not a link
  kSpecial,  // a named pipe, device or socket: reported, never opened
  kOther,    // a link, or not known: looked at (following links) before it is opened
};

// One file to read, as the walk found it.
struct FileToRead {
  const std::string* path;
  Seen seen;
};

// A part of a file's text. Only regular files are read; a file comes in one
// piece unless it is longer than the reader's buffer, and then in pieces
// that each end with a "\n" (the last excepted): no line is ever split.
struct Piece {
  std::string_view text;
  bool last;  // false: more of the file follows
};

// The message of a file that is not a regular file: "PATH: not a regular file".
kr::Error NotRegular(const std::string& path);

// One worker's file reader. It keeps its buffers from file to file, so that
// reading costs no allocation or fresh page once they have grown. Anything
// that is not a regular file (checked on the open file, so that a file
// swapped for a pipe after the walk is caught too) is reported and never
// read; nothing is ever waited on but the disk.
class FileReader {
 public:
  // How many files one Read takes at most.
  static constexpr size_t kBatch = 16;
  // The size of the buffer a file is read through: a longer file comes in
  // pieces. It grows only for a line longer than itself.
  static constexpr size_t kBuffer = 256 * 1024;

  // REQUIRES: ReadAvailable(impl). A batched reader whose kernel refuses to
  // set it up, or whose ring fails later, reads one file at a time.
  explicit FileReader(ReadImpl impl, size_t buffer = kBuffer);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  using Visit = std::function<void(size_t, const kr::Result<Piece>&)>;

  // Reads files[0..n) (n <= kBatch) in order and calls visit(k, piece) for
  // each piece of files[k], then for its last; or once with its error
  // ("open PATH: ...", "read PATH: ...", "PATH: not a regular file"), which
  // may come after pieces that are then to be dropped. A view is valid
  // during its call only.
  void Read(const FileToRead* files, size_t n, const Visit& visit);

 private:
  class Pieces;
  class Single;
  class Batch;
  std::unique_ptr<Pieces> pieces_;
  std::unique_ptr<Single> single_;
  std::unique_ptr<Batch> batch_;   // none: one file at a time
  std::unique_ptr<Batch> broken_;  // a ring that failed, kept until the end
};

}  // namespace kr_todo
