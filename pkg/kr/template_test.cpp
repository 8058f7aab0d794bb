/*
 * Checks template expansion as plain string work first, then the writing of rendered file sets to
 * a real directory. The expansion tests run tables of inputs through ExpandTemplate and compare
 * the exact text or the exact error. RenderToString is tested on top of that for its trimming. The
 * disk tests share a fixture that supplies a scratch directory, a captured printer and a fixed
 * umask, and look at printed lines, file contents and modes after each run.
 */
#include "pkg/kr/template.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support.h"

namespace kr {
namespace {

namespace fs = std::filesystem;

TEST(ExpandTemplate, CopiesTextAndFillsKeys) {
  const S data = {{"a", "A"}, {"b_2", "B"}, {"nested", "{{ .a }}"}};
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {"{{.a}}", "A"},
      {"x{{ .a }}y", "xAy"},
      {"{{\t.a \n}}", "A"},
      {"{{.a}}{{ .b_2 }}{{.a}}", "ABA"},
      {"} }} { {x {}", "} }} { {x {}"},
      {"\xc2\xa1{{ .a }}!\n", "\xc2\xa1" "A!\n"},
      {"{{ .nested }}", "{{ .a }}"},  // values are inserted, never expanded
  };
  for (const auto& c : cases) {
    auto got = ExpandTemplate("t", c.text, data);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ExpandTemplate, ReportsWhereItFails) {
  static const struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"README.md", "\n## {{ .proj", "template: README.md:2:4: unclosed action"},
      {"t", "{{ .a }} {{", "template: t:1:10: unclosed action"},
      {"", "ab {{ proj }}", "template: 1:4: unsupported action \"{{ proj }}\", want {{ .key }}"},
      {"t", "{{ . }}", "template: t:1:1: unsupported action \"{{ . }}\", want {{ .key }}"},
      {"t", "{{}}", "template: t:1:1: unsupported action \"{{}}\", want {{ .key }}"},
      {"t", "{{ .a.b }}", "template: t:1:1: unsupported action \"{{ .a.b }}\", want {{ .key }}"},
      {"t", "{{- .a }}", "template: t:1:1: unsupported action \"{{ - .a }}\", want {{ .key }}"},
      {"t", "{{ .1a }}", "template: t:1:1: unsupported action \"{{ .1a }}\", want {{ .key }}"},
      {"t", "{{ .a | printf }}",
       "template: t:1:1: unsupported action \"{{ .a | printf }}\", want {{ .key }}"},
      {"t", "x\n{{ .a\n\n .b }}",
       "template: t:2:1: unsupported action \"{{ .a .b }}\", want {{ .key }}"},
      // The whole text is checked before any key is looked up.
      {"t", "{{ .missing }} {{ x }}",
       "template: t:1:16: unsupported action \"{{ x }}\", want {{ .key }}"},
      {"t", "a\n  {{ .missing }}", "template: t:2:3: no value for key \"missing\""},
      {"t", "{{ .A }}", "template: t:1:1: no value for key \"A\""},  // keys are case-sensitive
  };
  const S data = {{"a", "A"}, {"b", "B"}};
  for (const auto& c : cases) {
    auto got = ExpandTemplate(c.name, c.text, data);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST(RenderToString, TrimsSurroundingWhiteSpace) {
  React readme{.State = {{"proj", "demo"}}, .Render = "\n## {{ .proj }}\n---"};
  auto got = readme.RenderToString();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "## demo\n---");

  // Trimming comes after expansion, so it also reaches into inserted values: the two spaces before
  // "inner" go because they lead the result, while the two after it stay because "x" follows.
  React padded{.State = {{"v", "  inner  "}}, .Render = " \t\r\n{{ .v }}\n\n x \n\t "};
  got = padded.RenderToString();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "inner  \n\n x");

  // With no visible character to find, trimming gives an empty string and still counts as success.
  React blank{.Render = " \n\t"};
  got = blank.RenderToString();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");

  React missing{.Render = "{{ .proj }}"};
  EXPECT_EQ(missing.RenderToString("README.md").error().message(),
            "template: README.md:1:1: no value for key \"proj\"");
}

// The umask belongs to the whole process, so it is fixed at 022 for the exact mode checks, which a
// stricter one such as 077 would break (0644 would become 0600), and put back afterwards.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::string path(const std::string& rel) const { return s.Path(rel); }

  support::Scratch s;
  std::string printed;
  // Declared after printed, so the string is constructed before the printer that writes to it and
  // destroyed after it.
  Printer out{&printed};
  mode_t old_umask_ = 0;
};

TEST_F(RenderTest, WritesFilesAndSubdirectories) {
  // R is a sorted map, so "a" is announced and written before "sub/b" whatever order they are
  // listed in.
  R set = {
      {"a", {.Render = "\nfirst\n"}},
      {"sub/b", {.State = {{"proj", "demo"}}, .Render = "## {{ .proj }}\n---\n"}},
  };
  Error err = Render(path("p"), set, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(printed, "=> " + path("p/a") + "\n=> " + path("p/sub/b") + "\n");
  EXPECT_EQ(support::Mode(path("p")), 0700);
  EXPECT_EQ(support::Mode(path("p/sub")), 0700);
  EXPECT_EQ(support::Mode(path("p/a")), 0644);
  EXPECT_EQ(support::Mode(path("p/sub/b")), 0644);
  EXPECT_EQ(s.Read(path("p/a")), "first");
  EXPECT_EQ(s.Read(path("p/sub/b")), "## demo\n---");
  // Nothing but the two files: no temporary leftovers.
  EXPECT_EQ(support::Entries(path("p")), (std::vector<std::string>{"a", "sub"}));
  EXPECT_EQ(support::Entries(path("p/sub")), std::vector<std::string>{"b"});
}

TEST_F(RenderTest, RefusesAnExistingDirectory) {
  fs::create_directory(path("p"));
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // Write runs.
  std::ofstream(path("p/a")) << "mine";
  Error err = ReactWriter{path("p"), {{"a", {.Render = "theirs"}}, {"b", {.Render = "x"}}}, &out}
                  .Write();
  EXPECT_EQ(err.message(), "dir " + path("p") + " already exists");
  // The existence check comes before the loop that announces files, so a refusal prints nothing.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(s.Read(path("p/a")), "mine");
  EXPECT_FALSE(fs::exists(path("p/b")));

  // A regular file in the way is refused the same way.
  std::ofstream(path("f")) << "file";
  err = Render(path("f"), {{"a", {.Render = "x"}}}, out);
  EXPECT_EQ(err.message(), "dir " + path("f") + " already exists");
  EXPECT_EQ(s.Read(path("f")), "file");
}

// Files are rendered one at a time just before they are written, so a broken template is found
// only when its turn comes: "a" is already on disk when "b" fails, and "c" is never reached.
TEST_F(RenderTest, StopsAtTheFirstFailureKeepingEarlierFiles) {
  static const struct {
    const char* label;
    R set;
    std::string want;  // error text, below the root
    const char* written;
    const char* missing;
  } cases[] = {
      {"syntax",
       {{"a", {.Render = "one"}}, {"b", {.Render = "{{ .x"}}, {"c", {.Render = "three"}}},
       "template: b:1:1: unclosed action", "a", "c"},
      {"write",  // "x" is written as a file, so "x/y" has no directory to go to
       {{"w", {.Render = "one"}}, {"x", {.Render = "file"}}, {"x/y", {.Render = "two"}}},
       "open {root}/q/x/y: Not a directory", "w", "x/y"},
  };
  for (const auto& c : cases) {
    std::string dir = path("q");
    Error err = Render(dir, c.set, out);
    std::string want = c.want;
    // The scratch path is known only at run time, so the table holds a six-character marker that
    // is swapped here; a case without the marker is compared as it stands.
    if (size_t at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, s.work());
    EXPECT_EQ(err.message(), want) << c.label;
    EXPECT_EQ(s.Read(dir + "/" + c.written), "one") << c.label;
    // For "x/y" the parent is a regular file; exists reports that as absent rather than throwing.
    EXPECT_FALSE(fs::exists(dir + "/" + c.missing)) << c.label;
    // Each case renders into the same directory, which must be new, so without this the next case
    // would be refused as already existing.
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace kr
