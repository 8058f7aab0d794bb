// The module image of the program, loaded every way it can be: from a
// memory file where the build has them, and from a private temporary file.
#include "pkg/net/image.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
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

// Whether handle is the module: a call into it goes through.
void expectModule(const kr::Result<void*>& handle) {
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  auto entry = reinterpret_cast<const Functions* (*)()>(::dlsym(*handle, kEntryPoint));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry()->listen_page("65536", "").error().message(), "listen tcp :65536: invalid port");
}

// First: the dynamic loader takes a file whose device and inode match a
// loaded object's for that object, and a new temporary file may get the
// inode of one loaded and removed before it.
TEST(ImageTest, FailuresNameTheirStep) {
  support::Scratch s;
  s.Write("file", "");
  static const struct {
    const char* place;  // below the scratch folder
    std::string image;
    std::string error;  // ROOT stands for the scratch folder; a message that
                        // ends in ": " goes on with the dynamic loader's
  } cases[] = {
      {"missing", "x", "mkdtemp ROOT/missing/kr-net.XXXXXX: No such file or directory"},
      {"work/file", "x", "mkdtemp ROOT/work/file/kr-net.XXXXXX: Not a directory"},
      {"work", "not a shared object", "dlopen kr-net.so: "},
  };
  auto check = [&s](const kr::Result<void*>& handle, std::string want) {
    if (size_t at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, s.root());
    ASSERT_FALSE(handle.ok()) << want;
    if (want.back() == ' ') {
      EXPECT_EQ(handle.error().message().rfind(want, 0), 0u) << handle.error().message();
    } else {
      EXPECT_EQ(handle.error().message(), want);
    }
    EXPECT_EQ(support::Entries(s.work()), std::vector<std::string>{"file"});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    check(OpenImageIn(s.root() + "/" + c.place, c.image, "kr-net.so"), c.error);
  }
  auto memory = OpenImageInMemory("not a shared object", "kr-net.so");
  if (!memory.ok() && memory.error().code() == ENOSYS) {
    check(memory, "memfd_create kr-net.so: not on this system");
  } else {
    check(memory, "dlopen kr-net.so: ");
  }
  // Every place is tried, and every failure told.
  check(OpenImageInOneOf({s.root() + "/missing", s.root() + "/work/file"}, "x", "kr-net.so"),
        "mkdtemp ROOT/missing/kr-net.XXXXXX: No such file or directory; mkdtemp " + s.root() +
            "/work/file/kr-net.XXXXXX: Not a directory");
}

TEST(ImageTest, LoadsTheModuleAndLeavesNoFileBehind) {
  const std::string image = readImage();
  ASSERT_GT(image.size(), 1000u);
  support::Scratch s;
  {
    SCOPED_TRACE("a private folder");
    expectModule(OpenImageIn(s.work(), image, "kr-net.so"));
    EXPECT_TRUE(fs::is_empty(s.work()));
  }
  {
    SCOPED_TRACE("the first place that takes it");
    s.Write("file", "");
    expectModule(OpenImageInOneOf({s.root() + "/missing", s.Path("file"), s.home()}, image, "kr-net.so"));
    EXPECT_TRUE(fs::is_empty(s.home()));
    EXPECT_FALSE(fs::exists(s.root() + "/missing"));
  }
  auto memory = OpenImageInMemory(image, "kr-net.so");
  if (memory.ok() || memory.error().code() != ENOSYS) {
    SCOPED_TRACE("memory");
    expectModule(memory);
  }
}

TEST(ImageTest, TemporaryPlacesAreTmpdirTheSystemsAndTheStateFolder) {
  static const struct {
    const char* tmpdir;  // nullptr: unset
    const char* home;
    std::vector<std::string> places;
  } cases[] = {
      {nullptr, "/home/u", {"/tmp", "/home/u/.korvo"}},
      {"", "/home/u", {"/tmp", "/home/u/.korvo"}},
      {"/var/folders/x/T/", "/home/u", {"/var/folders/x/T", "/tmp", "/home/u/.korvo"}},
      {"/tmp/", "/home/u", {"/tmp", "/home/u/.korvo"}},
      {"/missing", nullptr, {"/missing", "/tmp"}},
  };
  for (const auto& c : cases) {
    support::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    support::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(TemporaryPlaces(), c.places) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

}  // namespace
}  // namespace net
