// The module image of the program, loaded both ways it can be: from a memory
// file and from a private temporary file.
#if !defined(KR_PORTABLE)
#include "pkg/net/image.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/net/net.h"
#include "tests/support.h"

namespace net {
namespace {

namespace fs = std::filesystem;

std::string readImage() {
  std::ifstream in(KR_NET_IMAGE_FILE, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// First: the dynamic loader takes a file whose device and inode match a
// loaded object's for that object, and a new temporary file may get the
// inode of one loaded and removed before it.
TEST(ImageTest, FailuresNameTheirStep) {
  support::Scratch s;
  static const struct {
    ImageFile way;
    const char* tmpdir;  // below the scratch folder
    std::string image;
    std::string error;  // ROOT stands for the scratch folder; a message that
                        // ends in ": " goes on with the dynamic loader's
  } cases[] = {
      {ImageFile::kTemporary, "missing", "x", "mkdtemp ROOT/missing/kr-net.XXXXXX: No such file or directory"},
      {ImageFile::kTemporary, "work", "not a shared object", "dlopen kr-net.so: "},
#if defined(__linux__)
      {ImageFile::kMemory, "work", "not a shared object", "dlopen kr-net.so: "},
#endif
  };
  for (const auto& c : cases) {
    const std::string tmpdir = s.root() + "/" + c.tmpdir;
    support::ScopedEnv tmp("TMPDIR", tmpdir.c_str());
    std::string want = c.error;
    if (size_t at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, s.root());
    auto handle = OpenImage(c.image, "kr-net.so", c.way);
    ASSERT_FALSE(handle.ok()) << want;
    if (want.back() == ' ') {
      EXPECT_EQ(handle.error().message().rfind(want, 0), 0u) << handle.error().message();
    } else {
      EXPECT_EQ(handle.error().message(), want);
    }
    EXPECT_TRUE(fs::is_empty(s.work()));
  }
}

TEST(ImageTest, LoadsTheModuleAndLeavesNoFileBehind) {
  const std::string image = readImage();
  ASSERT_GT(image.size(), 1000u);
  support::Scratch s;
  support::ScopedEnv tmp("TMPDIR", s.work().c_str());
  std::vector<ImageFile> ways{ImageFile::kTemporary};
#if defined(__linux__)
  ways.push_back(ImageFile::kMemory);
#endif
  for (ImageFile way : ways) {
    SCOPED_TRACE(way == ImageFile::kMemory ? "memory" : "temporary");
    auto handle = OpenImage(image, "kr-net.so", way);
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    auto entry = reinterpret_cast<const Functions* (*)()>(::dlsym(*handle, kEntryPoint));
    ASSERT_NE(entry, nullptr);
    // Refused inside the module: the call went through.
    EXPECT_EQ(entry()->listen_page("65536", "").error().message(), "listen tcp :65536: invalid port");
    EXPECT_TRUE(fs::is_empty(s.work()));
  }
}

}  // namespace
}  // namespace net
#endif
