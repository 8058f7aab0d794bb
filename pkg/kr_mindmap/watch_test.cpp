#include "pkg/kr_mindmap/watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace kr_mindmap {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kr-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Whether Wait reports a change within a bounded time; a watcher that
  // misses the change would block for ever, so it is stopped then.
  static bool seesChange(FileWatcher& w) {
    auto waited = std::async(std::launch::async, [&] { return w.Wait(); });
    if (waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return waited.get();
    w.Stop();
    waited.get();
    return false;
  }

  fs::path dir_;
};

// Every way an outline comes to change, for both ways of watching: the
// native one is what kr uses here, polling is what it falls back on.
TEST_F(WatchTest, SeesEveryKindOfChange) {
  static const struct {
    const char* name;
    std::function<void(const fs::path& dir)> change;
  } cases[] = {
      {"write in place", [](const fs::path& d) { write(d / "plan.md", "# changed in place, longer\n"); }},
      {"append", [](const fs::path& d) { std::ofstream(d / "plan.md", std::ios::app) << "- more\n"; }},
      {"rename over",
       [](const fs::path& d) {
         write(d / ".plan.md.swp", "# saved by an editor\n");
         fs::rename(d / ".plan.md.swp", d / "plan.md");
       }},
      {"remove", [](const fs::path& d) { fs::remove(d / "plan.md"); }},
      {"write through the link's target", [](const fs::path& d) { write(d / "elsewhere/target.md", "# newer\n"); }},
  };
  for (WatchMethod method : {WatchMethod::kNative, WatchMethod::kPolling}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (method == WatchMethod::kNative ? " (native)" : " (polling)"));
      fs::remove_all(dir_);
      fs::create_directories(dir_ / "elsewhere");
      bool viaLink = std::string(c.name).find("link") != std::string::npos;
      if (viaLink) {
        write(dir_ / "elsewhere/target.md", "# old\n");
        fs::create_symlink(dir_ / "elsewhere/target.md", dir_ / "plan.md");
      } else {
        write(dir_ / "plan.md", "# old\n");
      }
      auto watcher = WatchFile((dir_ / "plan.md").string(), method);
      ASSERT_TRUE(watcher.ok()) << watcher.error().message();
      c.change(dir_);
      EXPECT_TRUE(seesChange(**watcher));

      // The name is still followed after the change: a new file under it
      // is seen too.
      write(dir_ / ".next", "# next\n");
      fs::rename(dir_ / ".next", dir_ / "plan.md");
      EXPECT_TRUE(seesChange(**watcher)) << "after the first change";
    }
  }
}

TEST_F(WatchTest, StopEndsWaitAndFoldersMustExist) {
  write(dir_ / "plan.md", "# plan\n");
  for (WatchMethod method : {WatchMethod::kNative, WatchMethod::kPolling}) {
    auto watcher = WatchFile((dir_ / "plan.md").string(), method);
    ASSERT_TRUE(watcher.ok());
    auto waited = std::async(std::launch::async, [&] { return (*watcher)->Wait(); });
    (*watcher)->Stop();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_FALSE((*watcher)->Wait()) << "stays stopped";

    auto missing = WatchFile((dir_ / "no/plan.md").string(), method);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "watch " + (dir_ / "no").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace kr_mindmap
