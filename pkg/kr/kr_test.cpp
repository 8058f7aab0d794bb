/*
 * Checks the home, directory and path helpers and the errors they return. The directory tests work
 * on real files under a scratch folder, and the home tests set HOME for their own scope. An Error
 * tests true when it holds a failure, so EXPECT_FALSE around a call that returns one means that
 * the call succeeded.
 */
#include "pkg/kr/kr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support.h"

namespace kr {
namespace {

TEST(KrTest, HomeExpandReplacesOnlyTheFirstTilde) {
  support::ScopedEnv home("HOME", "/home/u");
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"~/.cargo/config", "/home/u/.cargo/config"},
      {"a/~/b~", "a//home/u/b~"},
      {"plain/path", "plain/path"},
      {"~", "/home/u"},
  };
  for (const auto& c : cases) {
    auto got = HomeExpand(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(KrTest, HomeMustBeSet) {
  // The cast gives both list elements the type const char*, without which the list's type could
  // not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    support::ScopedEnv home("HOME", value);
    EXPECT_EQ(HomeDir().error().message(), "$HOME is not defined");
    EXPECT_EQ(HomeExpand("~/x").error().message(), "$HOME is not defined");
    // Still succeeds, because a path without a tilde returns before HomeDir is asked.
    EXPECT_EQ(*HomeExpand("no/tilde"), "no/tilde");
  }
}

TEST(KrTest, EnsureDirAndIsExist) {
  support::Scratch s;
  ::umask(022);
  std::string abc = s.Path("a/b/c");
  EXPECT_FALSE(IsExist(abc));
  EXPECT_FALSE(EnsureDir(abc));
  // The parents get 0700 as well as the last directory; the umask of 022 clears only group and
  // other bits, which 0700 does not have.
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(support::Mode(s.Path(p)), 0700) << p;
  EXPECT_TRUE(IsExist(abc));

  // An existing file is left alone, and so is an existing directory's mode.
  s.Write("file", "keep");
  EXPECT_FALSE(EnsureDir(s.Path("file")));
  EXPECT_EQ(s.Read("file"), "keep");
  ::chmod(s.Path("a").c_str(), 0755);
  EXPECT_FALSE(EnsureDir(s.Path("a")));
  EXPECT_EQ(support::Mode(s.Path("a")), 0755);

  // A lookup that fails for another reason than absence counts as existing,
  // and EnsureDir does not try to create there.
  EXPECT_TRUE(IsExist(s.Path("file/below")));
  // The lookup fails with ENOTDIR here, since "file" is not a directory.
  EXPECT_FALSE(EnsureDir(s.Path("file/below")));

  // A creation failure comes back as is.
  s.ShareWithEveryone();
  ::chmod(s.Path("a/b").c_str(), 0555);
  // Directory b lacks write permission, so the recursion fails at "new", the topmost missing
  // directory, and the message names that one instead of "deeper". It runs as another user because
  // mode bits do not stop root.
  EXPECT_EQ(support::AsNobody([&] { return EnsureDir(s.Path("a/b/new/deeper")).message(); }),
            "mkdir " + s.Path("a/b/new") + ": Permission denied");
}

// The state folder is made below an existing home, never a home itself.
TEST(KrTest, EnsureDirOnlyMakesNoParent) {
  support::Scratch s;
  ::umask(022);
  EXPECT_FALSE(EnsureDirOnly(s.Path("one")));
  EXPECT_EQ(support::Mode(s.Path("one")), 0700);
  ::chmod(s.Path("one").c_str(), 0755);
  EXPECT_FALSE(EnsureDirOnly(s.Path("one")));
  EXPECT_EQ(support::Mode(s.Path("one")), 0755);

  kr::Error err = EnsureDirOnly(s.Path("x/y/z"));
  EXPECT_EQ(err.message(), "mkdir " + s.Path("x/y/z") + ": No such file or directory");
  // The code survives beside the text, so a caller can tell a missing parent from other failures
  // without parsing the message.
  EXPECT_EQ(err.code(), ENOENT);
  EXPECT_FALSE(IsExist(s.Path("x")));
}

TEST(KrTest, CleanAndJoinPaths) {
  static const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"p", "sub/b", "p/sub/b"},   {"p/", "./x", "p/x"},      {"/a/b", "../c", "/a/c"},
      {"a", "../../b", "../b"},    {"/", "../x", "/x"},       {"", "a//b/", "a/b"},
      {"demo", "packages", "demo/packages"}, {".", ".", "."},
  };
  // Among the cases, "a" with "../../b" climbs past its start and keeps one "..", whereas "/" with
  // "../x" cannot climb above the root.
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  // Naming std::pair once fixes the list's element type for the bare braces after it.
  for (const auto& [path, base] : {std::pair{"docs/plan.md", "plan.md"}, {"a/b/", "b"}, {"plan.md", "plan.md"},
                                   {"/", "/"}, {"//", "/"}, {"", "."}, {"a/..", "."}}) {
    EXPECT_EQ(BaseName(path), base) << path;
  }
}

TEST(KrTest, ErrorsKeepTheirCause) {
  Error err = Error::FromErrno("open", "a.json", ENOENT);
  EXPECT_EQ(err.message(), "open a.json: No such file or directory");
  EXPECT_EQ(err.code(), ENOENT);
  Error wrapped = err.Wrap("unable to read: ");
  EXPECT_EQ(wrapped.message(), "unable to read: open a.json: No such file or directory");
  EXPECT_EQ(wrapped.code(), ENOENT);
  EXPECT_EQ(Error("plain").code(), 0);
  // Wrapping a success must not turn it into a failure, even though a prefix is given.
  EXPECT_FALSE(Error().Wrap("x: "));
}

}  // namespace
}  // namespace kr
