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

#include "pkg/kr_mindmap/watch_events.h"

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

  // Whether Wait reports a change within limit; a watcher that sees none
  // would block for ever, so it is stopped then.
  static bool seesChange(FileWatcher& w, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto waited = std::async(std::launch::async, [&] { return w.Wait(); });
    if (waited.wait_for(limit) == std::future_status::ready) return waited.get();
    w.Stop();
    waited.get();
    return false;
  }

  fs::path dir_;
};

// Every way an outline comes to change wakes the watcher, and changes
// beside it do not, for both ways of watching: the native one is what kr
// uses here, polling is what it falls back on.
TEST_F(WatchTest, WakesForTheFileOnly) {
  static const struct {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    bool wakes;
  } cases[] = {
      {"write in place", [](const fs::path& d) { write(d / "plan.md", "# changed in place, longer\n"); }, true},
      {"append", [](const fs::path& d) { std::ofstream(d / "plan.md", std::ios::app) << "- more\n"; }, true},
      {"rename over",
       [](const fs::path& d) {
         write(d / ".plan.md.swp", "# saved by an editor\n");
         fs::rename(d / ".plan.md.swp", d / "plan.md");
       },
       true},
      {"remove", [](const fs::path& d) { fs::remove(d / "plan.md"); }, true},
      {"write through the link's target", [](const fs::path& d) { write(d / "elsewhere/target.md", "# newer\n"); },
       true},
      {"nothing", [](const fs::path&) {}, false},
      {"another file written, renamed and removed",
       [](const fs::path& d) {
         write(d / "notes.md", "# notes\n");
         std::ofstream(d / "notes.md", std::ios::app) << "- more\n";
         fs::rename(d / "notes.md", d / "old-notes.md");
         fs::remove(d / "old-notes.md");
       },
       false},
      {"a folder beside it", [](const fs::path& d) { fs::create_directory(d / "sub"); }, false},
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
      if (!c.wakes) {
        // Several polls' time, and far longer than a notification takes.
        EXPECT_FALSE(seesChange(**watcher, std::chrono::seconds(1)));
        continue;
      }
      EXPECT_TRUE(seesChange(**watcher));

      // The name is still followed after the change: a new file under it
      // is seen too.
      write(dir_ / ".next", "# next\n");
      fs::rename(dir_ / ".next", dir_ / "plan.md");
      EXPECT_TRUE(seesChange(**watcher)) << "after the first change";
    }
  }
}

// The decision behind every native watcher: kqueue's folder events name no
// entry, so what the name leads to decides.
TEST_F(WatchTest, FolderEventsThatNameNoEntryConcernTheFileOnlyWhenItChanged) {
  static const struct {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    bool concerns;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"another file added and renamed",
       [](const fs::path& d) {
         write(d / "a.md", "a");
         fs::rename(d / "a.md", d / "b.md");
       },
       false},
      {"another file removed", [](const fs::path& d) { fs::remove(d / "other.md"); }, false},
      {"renamed over", [](const fs::path& d) {
         write(d / ".swp", "# plan\n");
         fs::rename(d / ".swp", d / "plan.md");
       }, true},
      {"removed", [](const fs::path& d) { fs::remove(d / "plan.md"); }, true},
      {"grown", [](const fs::path& d) { std::ofstream(d / "plan.md", std::ios::app) << "- more\n"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(dir_ / "plan.md", "# plan\n");
    write(dir_ / "other.md", "# other\n");
    ChangeFilter filter((dir_ / "plan.md").string());
    c.change(dir_);
    EXPECT_EQ(filter.Concerns({WatchEvent::kEntry, ""}), c.concerns);
    EXPECT_FALSE(filter.Concerns({WatchEvent::kEntry, ""})) << "once seen, a change is not seen again";
    // Events that say what they concern need no look.
    EXPECT_TRUE(filter.Concerns({WatchEvent::kEntry, "plan.md"}));
    EXPECT_FALSE(filter.Concerns({WatchEvent::kEntry, "other.md"}));
    EXPECT_TRUE(filter.Concerns({WatchEvent::kFile, ""}));
    EXPECT_TRUE(filter.Concerns({WatchEvent::kOverflow, ""}));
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
