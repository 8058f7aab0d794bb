#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e.h"

// The build takes npm packages only as pkg/kr_mindmap/npm.lock pins them:
// tools/npm.cmake, run here against a registry in a scratch folder (file://
// addresses), so no test reaches the network.
namespace {

namespace fs = std::filesystem;

// The message of CMake's error report in err ("CMake Error at FILE:LINE
// (message):" and the message on the next line, indented), after checking
// that the message is one line.
std::string errorLine(const std::string& err) {
  size_t at = err.find("(message):\n");
  if (at == std::string::npos) return "no error in: " + err;
  at += 11;
  size_t end = err.find('\n', at);
  std::string line = err.substr(at, end - at);
  if (end + 1 < err.size() && err[end + 1] != '\n') return "more than one line: " + err.substr(at);
  return line.substr(line.find_first_not_of(' '));
}

std::string base64(const std::string& data) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8 | c) & 0xffff;
    for (bits += 8; bits >= 6; bits -= 6) out += digits[acc >> (bits - 6) & 63];
  }
  if (bits > 0) out += digits[acc << (6 - bits) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

class NpmFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A package as the registry keeps it, and the lock that pins it.
    s_.Write("src/package/package.json", "{\"name\": \"fake\", \"version\": \"1.0.0\"}\n");
    s_.Write("src/package/LICENSE", "MIT\n");
    fs::create_directories(registry() + "/fake/-");
    auto tar = e2e::Run(KR_CMAKE, {"-E", "tar", "czf", tarball(), "package"}, {.cwd = s_.Path("src")});
    ASSERT_EQ(tar.status, 0) << tar.err;
    genuine_ = s_.Read(tarball());
    auto sum = e2e::Run(KR_CMAKE, {"-E", "sha512sum", tarball()});
    ASSERT_EQ(sum.status, 0) << sum.err;
    std::string digest;
    for (size_t i = 0; i < 128; i += 2) digest += static_cast<char>(std::stoi(sum.out.substr(i, 2), nullptr, 16));
    integrity_ = "sha512-" + base64(digest);
    s_.Write("npm.lock", "# name version integrity\nfake  1.0.0  " + integrity_ + "\n");
  }

  std::string registry() const { return s_.Path("registry"); }
  std::string tarball() const { return registry() + "/fake/-/fake-1.0.0.tgz"; }
  std::string cached() const { return s_.Path("cache/fake-1.0.0.tgz"); }

  e2e::RunResult fetch(const std::string& registry) const {
    return e2e::Run(KR_CMAKE, {"-DLOCK=" + s_.Path("npm.lock"), "-DCACHE=" + s_.Path("cache"),
                               "-DREGISTRY=" + registry, "-P", std::string(KR_SOURCE_DIR) + "/tools/npm.cmake"});
  }

  e2e::Scratch s_;
  std::string genuine_, integrity_;
};

TEST_F(NpmFetchTest, TakesThePinnedTarball) {
  auto r = fetch("file://" + registry());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s_.Read(cached()), genuine_);
  EXPECT_EQ(e2e::Entries(s_.Path("cache")), std::vector<std::string>{"fake-1.0.0.tgz"});

  // A cached copy that no longer matches is fetched again.
  std::string altered = genuine_;
  altered[altered.size() / 2] ^= 1;
  s_.Write(cached(), altered);
  r = fetch("file://" + registry());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s_.Read(cached()), genuine_);
}

TEST_F(NpmFetchTest, RefusesATamperedPackage) {
  for (size_t at : {size_t{0}, genuine_.size() / 2, genuine_.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    std::string altered = genuine_;
    altered[at] ^= 0x20;
    s_.Write(tarball(), altered);
    auto r = fetch("file://" + registry());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(errorLine(r.err), "fake@1.0.0: refused file://" + tarball() +
                                    ": its SHA-512 is not the published integrity " + integrity_);
    // Nothing of it is kept.
    EXPECT_EQ(e2e::Entries(s_.Path("cache")), std::vector<std::string>{});
  }

  // An integrity of another kind is not taken on trust.
  s_.Write(tarball(), genuine_);
  s_.Write("npm.lock", "fake 1.0.0 sha1-3q2+7w==\n");
  auto r = fetch("file://" + registry());
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(errorLine(r.err),
            "fake@1.0.0: refused file://" + tarball() + ": the integrity sha1-3q2+7w== is not a sha512- one");
}

// Without the registry, configuring kr fails with one line naming what is
// missing and how to build without it.
TEST_F(NpmFetchTest, ConfigureWithoutTheRegistryNamesWhatIsMissing) {
  auto r = e2e::Run(KR_CMAKE, {"-S", KR_SOURCE_DIR, "-B", s_.Path("build"), "-DKR_BUILD_TESTS=OFF",
                               "-DKR_NPM_CACHE=" + s_.Path("cache"), "-DKR_NPM_REGISTRY=file://" + s_.Path("nowhere")},
                    {.timeout_seconds = 300});
  EXPECT_NE(r.status, 0);
  std::string line = errorLine(r.err);
  const std::string start = "kr mindmap --offline: missing npm packages d3@6.7.0, markmap-lib@0.14.4, "
                            "markmap-view@0.14.4, markmap-toolbar@0.14.4, katex@0.16.0, prismjs@1.28.0, "
                            "webfontloader@1.6.28: cannot fetch file://" + s_.Path("nowhere") + "/d3/-/d3-6.7.0.tgz: ";
  EXPECT_EQ(line.substr(0, start.size()), start);
  EXPECT_TRUE(line.ends_with("; -DKR_MINDMAP_OFFLINE=OFF builds kr without it")) << line;
}

}  // namespace
