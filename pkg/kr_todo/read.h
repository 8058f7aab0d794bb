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
// opens, reads and closes of a batch of files in one call (io_uring, on
// Linux where the kernel allows it): on a virtual machine, where every
// system call is dear, that is most of the time a search takes. Both read
// the same bytes and report the same errors.
enum class ReadImpl { kPlain, kBatched };

// Whether impl is built and this system runs it.
bool ReadAvailable(ReadImpl impl);

// kBatched where available, else kPlain. Tests may change it.
extern ReadImpl Reading;

// One file to read, as the walk found it. regular says the walk saw a
// regular file there: a read of one that returns less than asked has
// reached its end, which spares the read that would return 0. Anything else
// (a link, a pipe, a device, a file of unknown type) is read until a read
// returns 0.
struct FileToRead {
  const std::string* path;
  bool regular;
};

// One worker's file reader. It keeps its buffers from file to file, so that
// reading costs no allocation or fresh page once they have grown to the
// largest file.
class FileReader {
 public:
  // How many files one Read takes at most.
  static constexpr size_t kBatch = 16;

  // REQUIRES: ReadAvailable(impl). A batched reader whose kernel refuses to
  // set it up, or whose ring fails later, reads one file at a time.
  explicit FileReader(ReadImpl impl = Reading);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads files[0..n) whole (n <= kBatch) and calls visit(k, text) for each
  // in order, text being the content or the error ("open PATH: ...",
  // "read PATH: ..."). A view is valid during its call only.
  void Read(const FileToRead* files, size_t n,
            const std::function<void(size_t, const kr::Result<std::string_view>&)>& visit);

 private:
  class Single;
  class Batch;
  std::unique_ptr<Single> single_;
  std::unique_ptr<Batch> batch_;   // none: one file at a time
  std::unique_ptr<Batch> broken_;  // a ring that failed, kept until the end
};

}  // namespace kr_todo
