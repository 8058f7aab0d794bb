#include "pkg/kr_todo/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e.h"

namespace kr_todo {
namespace {

// What a reader makes of each file: its content, or its error.
std::vector<std::string> readAll(ReadImpl impl, const std::vector<FileToRead>& files) {
  FileReader reader(impl);
  std::vector<std::string> out(files.size(), "(not visited)");
  for (size_t start = 0; start < files.size(); start += FileReader::kBatch) {
    const size_t n = std::min(FileReader::kBatch, files.size() - start);
    reader.Read(files.data() + start, n, [&](size_t k, const kr::Result<std::string_view>& text) {
      out[start + k] = text.ok() ? std::string(*text) : "error: " + text.error().message();
    });
  }
  return out;
}

TEST(FileReaderTest, EveryWayReadsTheSameAndReportsTheSameErrors) {
  e2e::Scratch s;
  // More files than a batch, of sizes around the batched read's 64 KiB,
  // with failures among them: files the walk saw as regular that are gone
  // or turned into a directory, a dangling link, a named pipe.
  std::vector<std::string> paths;
  std::vector<bool> regular;
  std::vector<std::string> want;
  auto add = [&](const std::string& name, bool is_regular, const std::string& expected) {
    paths.push_back(s.Path(name));
    regular.push_back(is_regular);
    want.push_back(expected);
  };
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; i += 997) body[i] = static_cast<char>('a' + i % 26);
    const std::string name = "f" + std::to_string(size) + ".go";
    s.Write(name, body);
    add(name, true, body);
  }
  add("gone.go", true, "error: open " + s.Path("gone.go") + ": No such file or directory");
  ASSERT_EQ(mkdir(s.Path("dir.go").c_str(), 0755), 0);
  add("dir.go", true, "error: read " + s.Path("dir.go") + ": Is a directory");
  ASSERT_EQ(symlink("nowhere", s.Path("dangling.go").c_str()), 0);
  add("dangling.go", false, "error: open " + s.Path("dangling.go") + ": No such file or directory");
  ASSERT_EQ(mkfifo(s.Path("pipe.go").c_str(), 0644), 0);
  add("pipe.go", false, "");
  ASSERT_EQ(symlink("f65537.go", s.Path("link.go").c_str()), 0);
  add("link.go", false, want[4]);
  for (int i = 0; i < 20; i++) {
    const std::string name = "small" + std::to_string(i) + ".ts";
    s.Write(name, "// TODO: " + std::to_string(i) + "\n");
    add(name, true, "// TODO: " + std::to_string(i) + "\n");
  }
  std::vector<FileToRead> files;
  for (size_t i = 0; i < paths.size(); i++) files.push_back(FileToRead{&paths[i], regular[i]});

  for (ReadImpl impl : {ReadImpl::kPlain, ReadImpl::kBatched}) {
    if (!ReadAvailable(impl)) continue;
    SCOPED_TRACE(impl == ReadImpl::kPlain ? "plain" : "batched");
    EXPECT_EQ(readAll(impl, files), want);
  }
}

}  // namespace
}  // namespace kr_todo
