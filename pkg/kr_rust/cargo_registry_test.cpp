/*
 * Checks the text merging behind the Cargo mirror setup without touching a disk: sample
 * configurations go through MergeCargoConfig, and the resulting text or the exact error message is
 * compared. The groups of cases follow its possible outcomes: tables appended, file already ours,
 * file refused. The path reaches the code only as a name for messages.
 */
#include "pkg/kr_rust/cargo_registry.h"

#include <gtest/gtest.h>

namespace kr_rust {
namespace {

const std::string kPath = "/h/.cargo/config";
// Spelled out in full rather than built from kUstcIndex, so that a changed address or layout in
// the code fails here.
const std::string kOurs =
    "\n[source.crates-io]\nreplace-with = 'ustc'\n[source.ustc]\n"
    "registry = \"https://mirrors.ustc.edu.cn/crates.io-index\"";

TEST(CargoRegistryTest, ConfigText) { EXPECT_EQ(CargoConfig(), kOurs); }

TEST(CargoRegistryTest, AppendsToConfigsWithoutTheTables) {
  static const std::string cases[] = {
      "",
      "[build]\njobs = 2\n",
      "[build]\njobs = 2",  // no final newline
      "# just a comment",
      "[net]\ngit-fetch-with-cli = true\n[source.tuna]\nregistry = \"https://x/index.git\"\n",
      "[source]\n",
      "[registries.corp]\nindex = \"https://corp/index\"\n[registries.corp.extra]\nx = 1\n",
  };
  for (const std::string& existing : cases) {
    auto merged = MergeCargoConfig(existing, kPath);
    ASSERT_TRUE(merged.ok()) << existing << "\n" << merged.error().message();
    EXPECT_TRUE(merged->changed) << existing;
    // Plain concatenation is expected, so a merge that reformatted or reordered existing would
    // fail. After "jobs = 2" with no final newline, the newline that opens kOurs ends that line
    // before the first table header.
    EXPECT_EQ(merged->text, existing + kOurs);
    // Applying it again finds the tables and changes nothing.
    auto again = MergeCargoConfig(merged->text, kPath);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(again->changed) << existing;
    EXPECT_EQ(again->text, merged->text);
  }
}

// Recognition compares parsed values, so quote style, table order, a trailing comment and inline
// tables make no difference.
TEST(CargoRegistryTest, RecognisesOursInAnySpelling) {
  static const std::string cases[] = {
      kOurs,
      "[source.ustc]\nregistry = 'https://mirrors.ustc.edu.cn/crates.io-index'\n"
      "[source.crates-io]\nreplace-with = \"ustc\"  # mirror\n",
      "[build]\njobs = 1\n[source]\ncrates-io = { replace-with = 'ustc' }\n"
      "ustc = { registry = \"https://mirrors.ustc.edu.cn/crates.io-index\" }\n",
  };
  for (const std::string& existing : cases) {
    auto merged = MergeCargoConfig(existing, kPath);
    ASSERT_TRUE(merged.ok()) << existing << "\n" << merged.error().message();
    EXPECT_FALSE(merged->changed) << existing;
    EXPECT_EQ(merged->text, existing);
  }
}

// The messages also pin the order of the checks: crates-io is looked at before ustc, so a file
// with both is reported for crates-io. The two bare `source` cases hold neither name and fail only
// when the text with the tables appended is parsed again. In the last case `[build` fills columns
// 1 to 6, which puts the unexpected newline at column 7.
TEST(CargoRegistryTest, RefusesConflictingOrBrokenConfigs) {
  static const struct {
    std::string existing, error;
  } cases[] = {
      {"[source.crates-io]\nreplace-with = 'tuna'\n",
       kPath + " already has [source.crates-io] settings, left unchanged"},
      // The old spelling of the mirror, over unauthenticated git://.
      {"[source.crates-io]\nreplace-with = 'ustc'\n[source.ustc]\n"
       "registry = \"git://mirrors.ustc.edu.cn/crates.io-index\"\n",
       kPath + " already has [source.crates-io] settings, left unchanged"},
      {"[source.ustc]\nregistry = \"https://mirrors.ustc.edu.cn/crates.io-index\"\n",
       kPath + " already has [source.ustc] settings, left unchanged"},
      {"[source.crates-io]\nreplace-with = 'ustc'\nregistry = 'x'\n[source.ustc]\n"
       "registry = \"https://mirrors.ustc.edu.cn/crates.io-index\"\n",
       kPath + " already has [source.crates-io] settings, left unchanged"},
      {"source = { tuna = { registry = \"https://x\" } }\n",
       kPath + " defines [source] in a form the mirror tables cannot be added to, left unchanged"},
      {"source = 1\n",
       kPath + " defines [source] in a form the mirror tables cannot be added to, left unchanged"},
      {"[build\njobs = 2\n",
       kPath + " is not valid TOML (line 1, column 7: Error while parsing table header: "
               "expected ']', saw '\\n'), left unchanged"},
  };
  for (const auto& c : cases) {
    auto merged = MergeCargoConfig(c.existing, kPath);
    ASSERT_FALSE(merged.ok()) << c.existing;
    EXPECT_EQ(merged.error().message(), c.error) << c.existing;
  }
}

}  // namespace
}  // namespace kr_rust
