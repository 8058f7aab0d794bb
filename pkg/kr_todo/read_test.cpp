#include "pkg/kr_todo/read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <vector>

#include "tests/deep_tree.h"
#include "tests/support.h"

namespace kr_todo {
namespace {

// Every way of reading this build and system offer.
std::vector<ReadImpl> readImpls() {
  std::vector<ReadImpl> out;
  for (ReadImpl impl : {ReadImpl::kPlain, ReadImpl::kBatched}) {
    if (ReadAvailable(impl)) out.push_back(impl);
  }
  return out;
}

const char* implName(ReadImpl impl) { return impl == ReadImpl::kPlain ? "plain" : "batched"; }

// What a reader makes of each file: its pieces joined, or its error. Each
// piece but the last must end a line.
std::vector<std::string> readAll(ReadImpl impl, const std::vector<FileToRead>& files,
                                 size_t buffer = FileReader::kBuffer) {
  FileReader reader(impl, buffer);
  std::vector<std::string> out(files.size(), "(not visited)");
  std::vector<bool> ended(files.size());
  for (size_t start = 0; start < files.size(); start += FileReader::kBatch) {
    const size_t n = std::min(FileReader::kBatch, files.size() - start);
    reader.Read(files.data() + start, n, [&](size_t k, const kr::Result<Piece>& piece) {
      std::string& text = out[start + k];
      if (text == "(not visited)") text.clear();
      if (!piece.ok()) {
        text = "error: " + piece.error().message();
        ended[start + k] = true;
        return;
      }
      EXPECT_FALSE(ended[start + k]) << "a piece after the last: " << *files[start + k].path;
      EXPECT_TRUE(piece->last || (!piece->text.empty() && piece->text.back() == '\n'))
          << "a piece that splits a line: " << *files[start + k].path;
      text += piece->text;
      ended[start + k] = piece->last;
    });
  }
  return out;
}

// Text of the given size, with lines of many lengths (one of them longer
// than a small buffer) so that pieces end all over the place.
std::string text(size_t size) {
  std::string body(size, 'x');
  size_t next = 0;
  for (size_t i = 0, gap = 1; i < size; i++) {
    if (i == next) {
      body[i] = '\n';
      gap = gap * 7 % 997 + (i % 5000 == 0 ? 3000 : 0);
      next = i + gap + 1;
    } else {
      body[i] = static_cast<char>('a' + i % 26);
    }
  }
  return body;
}

TEST(FileReaderTest, EveryWayReadsTheSameAndReportsTheSameErrors) {
  support::Scratch s;
  // More files than a batch, of sizes around the batched read's 64 KiB and
  // the reader's buffer, with failures among them: files the walk saw as
  // regular that are gone or became a directory or a named pipe, a
  // dangling link, links to a pipe and to a device.
  std::vector<std::string> paths;
  std::vector<Seen> seen;
  std::vector<std::string> want;
  auto add = [&](const std::string& name, Seen how, const std::string& expected) {
    paths.push_back(name[0] == '/' ? name : s.Path(name));
    seen.push_back(how);
    want.push_back(expected);
  };
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000},
                      FileReader::kBuffer + 1, size_t{700000}}) {
    const std::string name = "f" + std::to_string(size) + ".go";
    s.Write(name, text(size));
    add(name, Seen::kRegular, text(size));
  }
  const std::string not_regular = ": not a regular file";
  add("gone.go", Seen::kRegular, "error: open " + s.Path("gone.go") + ": No such file or directory");
  ASSERT_EQ(mkdir(s.Path("dir.go").c_str(), 0755), 0);
  add("dir.go", Seen::kRegular, "error: " + s.Path("dir.go") + not_regular);
  ASSERT_EQ(symlink("nowhere", s.Path("dangling.go").c_str()), 0);
  add("dangling.go", Seen::kOther, "error: open " + s.Path("dangling.go") + ": No such file or directory");
  ASSERT_EQ(mkfifo(s.Path("pipe.go").c_str(), 0644), 0);
  add("pipe.go", Seen::kRegular, "error: " + s.Path("pipe.go") + not_regular);  // swapped in after the walk
  add("pipe.go", Seen::kSpecial, "error: " + s.Path("pipe.go") + not_regular);
  ASSERT_EQ(symlink("pipe.go", s.Path("to-pipe.go").c_str()), 0);
  add("to-pipe.go", Seen::kOther, "error: " + s.Path("to-pipe.go") + not_regular);
  ASSERT_EQ(symlink("/dev/zero", s.Path("zero.go").c_str()), 0);
  add("zero.go", Seen::kOther, "error: " + s.Path("zero.go") + not_regular);
  ASSERT_EQ(symlink("f65537.go", s.Path("link.go").c_str()), 0);
  add("link.go", Seen::kOther, want[4]);
  add("link.go", Seen::kRegular, want[4]);  // a file that became a link since the walk
  for (int i = 0; i < 20; i++) {
    const std::string name = "small" + std::to_string(i) + ".ts";
    s.Write(name, "// TODO: " + std::to_string(i) + "\n");
    add(name, Seen::kRegular, "// TODO: " + std::to_string(i) + "\n");
  }
  std::vector<FileToRead> files;
  for (size_t i = 0; i < paths.size(); i++) files.push_back(FileToRead{&paths[i], seen[i]});

  // A reader stuck on the pipe would never return: the pipe is opened for
  // writing after the timeout to free it, and the test fails.
  for (ReadImpl impl : readImpls()) {
    for (size_t buffer : {FileReader::kBuffer, size_t{100}}) {
      SCOPED_TRACE(testing::Message() << implName(impl) << ", buffer " << buffer);
      auto reading = std::async(std::launch::async, [&] { return readAll(impl, files, buffer); });
      if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        int fd = ::open(s.Path("pipe.go").c_str(), O_RDWR | O_NONBLOCK);
        reading.wait();
        ::close(fd);
        FAIL() << "the reader waited on a named pipe";
      }
      EXPECT_EQ(reading.get(), want);
    }
  }
}

TEST(FileReaderTest, PathsLongerThanTheLimit) {
  support::Scratch s;
  // 40 directories of 120-byte names: a path of about 4,900 bytes.
  const std::string deep = deep_tree::Repeat(std::string(120, 'd'), 40);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  deep_tree::Write(s.work(), deep + "/a.go", "// TODO: deep\n");
  deep_tree::Write(s.work(), deep + "/d/b.go", "// TODO: deeper\n");
  const std::vector<std::string> paths = {s.Path(deep + "/a.go"), s.Path(deep + "/d/b.go"), deep + "/a.go",
                                          s.Path(deep + "/nosuch.go")};
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(s.work().c_str()), 0);
  for (ReadImpl impl : readImpls()) {
    SCOPED_TRACE(implName(impl));
    std::vector<FileToRead> files;
    for (const std::string& p : paths) files.push_back(FileToRead{&p, Seen::kRegular});
    EXPECT_EQ(readAll(impl, files),
              (std::vector<std::string>{"// TODO: deep\n", "// TODO: deeper\n", "// TODO: deep\n",
                                        "error: open " + paths[3] + ": No such file or directory"}));
  }
  ASSERT_EQ(chdir(old), 0);
  deep_tree::Remove(s.work() + "/" + std::string(120, 'd'));
}

}  // namespace
}  // namespace kr_todo
