#include "pkg/kr_todo/kr_todo.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <random>

#include "pkg/kr/kr.h"
#include "pkg/kr_todo/read.h"
#include "pkg/kr_todo/scan.h"
#include "tests/deep_tree.h"
#include "tests/support.h"

namespace kr_todo {
namespace {

const char* const kMarkers[] = {"TODO", "FIXME", "ISSUE"};

// Every search this build and processor run.
std::vector<ScanImpl> impls() {
  std::vector<ScanImpl> out;
  for (ScanImpl impl : {ScanImpl::kPlain, ScanImpl::kVector, ScanImpl::kAvx2}) {
    if (ScanAvailable(impl)) out.push_back(impl);
  }
  return out;
}

const char* implName(ScanImpl impl) {
  return impl == ScanImpl::kAvx2 ? "avx2" : impl == ScanImpl::kVector ? "vector" : "plain";
}

// Every way of reading this build and system offer.
std::vector<ReadImpl> readImpls() {
  std::vector<ReadImpl> out;
  for (ReadImpl impl : {ReadImpl::kPlain, ReadImpl::kBatched}) {
    if (ReadAvailable(impl)) out.push_back(impl);
  }
  return out;
}

using Names = std::vector<std::string>;
const Names kThree = {"TODO", "FIXME", "ISSUE"};
// Sets of markers: the three, one, two, and many that share first letters
// or are prefixes of each other.
const Names kMarkerSets[] = {
    kThree,
    {"FIXME"},
    {"TODO", "ISSUE"},
    {"TODO", "FIXME", "ISSUE", "TODOS", "FI", "XX_1", "NOTE", "HACK", "ISSUER"},
};

// A finding as "MARKER line title", comparable across the scanner and the
// patterns.
std::vector<std::string> scan(std::string_view text, ScanImpl impl, const Names& names = kThree) {
  std::vector<Marker> markers;
  for (size_t i = 0; i < names.size(); i++) markers.push_back(Marker{names[i], static_cast<int>(i)});
  MarkerScanner scanner(std::move(markers));
  std::vector<Hit> hits;
  scanner.Scan(text, &hits, impl);
  // Per marker, in line order, as the patterns give them.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.slot < b.slot; });
  std::vector<std::string> out;
  for (const Hit& h : hits) {
    out.push_back(names[h.slot] + " " + std::to_string(h.line) + " " + std::string(h.title));
  }
  return out;
}

// The definition: each marker's pattern applied to each line of the text
// split on "\n".
std::vector<std::string> reference(const std::string& text, const Names& names = kThree) {
  static std::map<std::string, std::shared_ptr<const re2::RE2>> patterns;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto& re = patterns[name];
    if (re == nullptr) re = *Compile(MarkerPattern(name));
    size_t line = 1, start = 0;
    for (;;) {
      size_t end = text.find('\n', start);
      std::string body = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string title;
      if (RE2::PartialMatch(body, *re, &title)) out.push_back(name + " " + std::to_string(line) + " " + title);
      if (end == std::string::npos) break;
      start = end + 1;
      line++;
    }
  }
  return out;
}

TEST(TodoScanTest, LinesTable) {
  static const struct {
    std::string line;
    std::string found;  // "MARKER title", or empty for no finding
  } cases[] = {
      {"// TODO: fix this", "TODO fix this"},
      {"//TODO:fix", "TODO fix"},
      {"  //  FIXME  :  x", "FIXME x"},
      {"\t\f//\tISSUE\t:\tx y ", "ISSUE x y "},
      {"// TODO: crlf\r", "TODO crlf\r"},
      {"// TODO:\r", "TODO "},
      {"// TODO:: x", "TODO : x"},
      {"// TODO: a // FIXME: b", "TODO a // FIXME: b"},
      {"// TODO: caf\xe9 \xff", "TODO caf\xe9 \xff"},
      {"// TODO:", "TODO "},
      {"x := 1 // TODO: y", ""},
      {"// todo: y", ""},
      {"// Todo: y", ""},
      {"// TODO y", ""},
      {"/* TODO: y */", ""},
      {"/// TODO: y", ""},
      {"/ / TODO: y", ""},
      {"\v// TODO: y", ""},
      {"// \vTODO: y", ""},
      {"// TODOS: y", ""},
      {"// TODO\v: y", ""},
      {"# TODO: y", ""},
      {"// FIXM: y", ""},
      {"\r// ISSUE: y", "ISSUE y"},
  };
  for (const auto& c : cases) {
    for (const std::string& end : {std::string(), std::string("\n")}) {
      std::string text = "package a\n" + c.line + end;
      std::vector<std::string> want;
      if (!c.found.empty()) {
        size_t space = c.found.find(' ');
        want.push_back(c.found.substr(0, space) + " 2" + c.found.substr(space));
      }
      EXPECT_EQ(reference(text), want) << "pattern, line: " << c.line;
      for (ScanImpl impl : impls()) {
        EXPECT_EQ(scan(text, impl), want) << implName(impl) << ", line: " << c.line;
      }
    }
  }
}

// Texts made of the pieces that come close to a finding, with the comment
// openers landing on every offset of the vector loops' blocks.
std::string nearMisses(std::mt19937* rng) {
  static const char* const blanks[] = {"", "", " ", "  ", "\t", "\f", "\r", "\v", "   \t"};
  static const char* const openers[] = {"//", "//", "//", "/", "///", "/*", "x := 1 //", "#", "", "/ /"};
  static const char* const markers[] = {"TODO", "FIXME", "ISSUE", "todo", "Todo", "TODOS", "TO", "FI",
                                        "IS", "FIXM", "ISSU", "T", "", "TOTODO", "FIFIXME", "NOTE", "XX_1", "ISSUER", "HACK"};
  static const char* const colons[] = {":", ":", ":", "", "::", ";", " :"};
  static const char* const titles[] = {"fix", "", "caf\xe9", "\xff\xfe\x80", "a // TODO: b", "TOTO IS FI",
                                       "*/", "x\x00y", "TODO: again"};
  static const char* const ends[] = {"\n", "\n", "\r\n", "\n\n", "\r"};
  auto pick = [&](const auto& list) {
    return std::string(list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(*rng)]);
  };
  std::string text;
  int lines = std::uniform_int_distribution<int>(0, 12)(*rng);
  for (int i = 0; i < lines; i++) {
    text += std::string(std::uniform_int_distribution<size_t>(0, 17)(*rng), ' ');
    text += pick(blanks) + pick(openers) + pick(blanks) + pick(markers) + pick(blanks) + pick(colons) +
            pick(blanks) + pick(titles) + pick(ends);
  }
  // Sometimes the file ends inside a line, or inside a marker.
  if ((*rng)() % 2) text += pick(openers) + pick(blanks) + pick(markers);
  return text;
}

TEST(TodoScanTest, FindsExactlyWhatThePatternsFind) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 10000; round++) {
    std::string text = nearMisses(&rng);
    for (const Names& names : kMarkerSets) {
      std::vector<std::string> want = reference(text, names);
      for (ScanImpl impl : impls()) {
        ASSERT_EQ(scan(text, impl, names), want) << implName(impl) << ", markers " << testing::PrintToString(names)
                                                 << ", text: " << testing::PrintToString(text);
      }
    }
  }
}

TEST(TodoScanTest, RandomBytesOverTheMarkerAlphabet) {
  std::mt19937 rng(7);
  const std::string alphabet = "TODFIXMESUNHACK/: \t\r\n\f\vx\xe9";
  for (int round = 0; round < 5000; round++) {
    std::string text(std::uniform_int_distribution<size_t>(0, 200)(rng), ' ');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    for (const Names& names : kMarkerSets) {
      std::vector<std::string> want = reference(text, names);
      for (ScanImpl impl : impls()) {
        ASSERT_EQ(scan(text, impl, names), want) << implName(impl) << ", text: " << testing::PrintToString(text);
      }
    }
  }
}

TEST(TodoScanTest, SlashesOnEveryOffsetAndBlockEdge) {
  // The vector loops take 32 or 64 bytes a round and look one byte ahead:
  // a "//" split by a round's edge, or a lone "/" at its end, must be
  // judged like any other.
  for (size_t pad = 0; pad < 140; pad++) {
    const std::string text = std::string(pad, ' ') + "// TODO: a\n" + std::string(pad % 67, 'x') + "/\n/ / FIXME: b\n" +
                             std::string(pad, '\t') + "//FIXME:c\n" + std::string(pad, 'y') + "// ISSUE: no\n" +
                             std::string(pad, ' ') + "/";
    const std::vector<std::string> want = reference(text);
    ASSERT_EQ(want.size(), pad == 0 ? 3u : 2u);
    for (ScanImpl impl : impls()) EXPECT_EQ(scan(text, impl), want) << implName(impl) << ", pad " << pad;
  }
}

TEST(TodoScanTest, LineNumbersAcrossLongFiles) {
  // Newline counting in long runs: lanes of the vector count fill up past
  // 255 matches per lane.
  std::string text;
  std::vector<std::string> want;
  for (int line = 1; line <= 20000; line++) {
    if (line % 4999 == 0) {
      text += "// FIXME: at " + std::to_string(line) + "\n";
      want.push_back("FIXME " + std::to_string(line) + " at " + std::to_string(line));
    } else {
      text += line % 3 ? "\n" : "x = TOTAL IS FINE\n";
    }
  }
  for (ScanImpl impl : impls()) EXPECT_EQ(scan(text, impl), want) << implName(impl);
}

// A tree below a scratch directory, searched with the three markers.
class TodoTreeTest : public testing::Test {
 protected:
  Todo newTodo(bool canonical = true) {
    std::map<std::string, Tag> tags;
    for (const char* m : kMarkers) {
      std::shared_ptr<const re2::RE2> re;
      if (canonical) {
        re = *Compile(MarkerPattern(m));
      } else {
        // The same pattern in RE2's default UTF-8 mode: only the patterns
        // can decide it, and they skip titles that are not UTF-8.
        re = std::make_shared<const re2::RE2>(MarkerPattern(m));
      }
      tags[m] = Tag{.Tag = re, .Color = {37, 102}};
    }
    return New(std::move(tags), out);
  }

  static std::vector<std::string> contents(const Todo& todo, const std::string& marker) {
    std::vector<std::string> out;
    for (const Item& item : todo.Tags.at(marker).Contains) out.push_back(item.T + " @ " + item.F);
    return out;
  }

  // The scratch work directory as findings name it.
  std::string work() const { return std::filesystem::canonical(s.work()).string(); }

  support::Scratch s;
  std::string printed;  // what the searches print, as a file takes it
  kr::Printer out{&printed};
};

TEST_F(TodoTreeTest, GlobWalksInOrderAndSkips) {
  for (const char* f : {"b.go", "a.ts", "x.d.ts", "c.tsx", "d.jsx", "e.md", "f.js", "noext", ".go", "sub/z.go",
                        "sub/a.go", "sub/node_modules/n.go", "node_modules/n.js", "venv/v.go", "sub/venv/v.ts",
                        "sub.go/in.go", "other/b.js", "other/dir.go/x.txt"}) {
    s.Write(f, "");
  }
  ASSERT_EQ(symlink("other", s.Path("link").c_str()), 0);
  ASSERT_EQ(symlink("other", s.Path("link.go").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", s.Path("dangling.js").c_str()), 0);
  Todo todo = newTodo();

  static const struct {
    std::string dir;
    std::vector<std::string> files;
  } cases[] = {
      {"", {".go", "a.ts", "b.go", "dangling.js", "f.js", "link.go", "other/b.js", "sub/a.go", "sub/z.go",
            "sub.go/in.go", "x.d.ts"}},
      {"sub", {"sub/a.go", "sub/z.go"}},
      {"sub/", {"sub/a.go", "sub/z.go"}},
      {"sub/../other", {"other/b.js"}},
      {"sub/node_modules", {}},
      {"b.go", {"b.go"}},
      {"e.md", {}},
  };
  for (bool getdents : {true, false}) {
    todo.Tune.getdents = getdents;
    for (const auto& c : cases) {
      auto files = todo.glob(s.Path(c.dir));
      ASSERT_TRUE(files.ok()) << c.dir << ": " << files.error().message();
      std::vector<std::string> want;
      for (const std::string& f : c.files) want.push_back(kr::JoinPath(s.work(), f));
      EXPECT_EQ(*files, want) << c.dir << (getdents ? ", getdents" : ", readdir");
    }
  }
}

TEST_F(TodoTreeTest, DeepAndBranchingTrees) {
  // A chain far deeper than a call stack would allow a recursive walk, and
  // a comb whose every level keeps a subdirectory for later, so that the
  // walk must give up directory descriptors and open them again: by path,
  // and name by name where the path is longer than the system allows.
  static const struct {
    std::string name;  // of each level
    size_t depth;
    bool comb;
  } cases[] = {
      {"d", 20000, false},
      {"c", 150, true},
      {std::string(100, 'l'), 90, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 5) + " x" + std::to_string(c.depth));
    const std::string root = deep_tree::MakeRoot();
    std::vector<std::string> want;
    std::string path;
    for (size_t level = 0; level < c.depth; level++) {
      path += (level ? "/" : "") + c.name;
      if (c.comb) deep_tree::Write(root, path + "/z/f.go", "// TODO: " + std::to_string(level) + "\n");
    }
    deep_tree::Write(root, path + "/bottom.go", "// TODO: bottom\n");
    // Walk order: a level's "z" comes after everything below its other
    // subdirectory.
    want.push_back("TODO bottom @ " + root + "/" + path + "/bottom.go:1");
    for (size_t level = c.depth; c.comb && level-- > 0;) {
      std::string at = path.substr(0, (c.name.size() + 1) * (level + 1) - 1);
      want.push_back("TODO " + std::to_string(level) + " @ " + root + "/" + at + "/z/f.go:1");
    }
    for (bool getdents : {true, false}) {
      Todo todo = newTodo();
      todo.Tune.getdents = getdents;
      auto count = todo.SearchDir(root, "");
      EXPECT_TRUE(count.ok()) << count.error().message().substr(0, 200);
      if (count.ok()) {
        EXPECT_EQ(*count, static_cast<int>(want.size()));
      }
      EXPECT_EQ(contents(todo, "TODO"), want);
    }
    deep_tree::Remove(root);
  }
}

TEST_F(TodoTreeTest, GlobReportsAMissingRoot) {
  Todo todo = newTodo();
  auto files = todo.glob(s.Path("nosuch"));
  std::string want = "lstat " + s.Path("nosuch") + ": No such file or directory";
  EXPECT_EQ(files.error().message(), want);
  EXPECT_EQ(printed, "error: " + want + "\n");
}

TEST_F(TodoTreeTest, SearchDirKeepsWalkOrder) {
  // Enough files that the workers finish out of order and that the walk
  // has to wait for them to catch up; a few long files hold up the files
  // after them.
  constexpr int kFiles = 2500;
  std::vector<std::string> want;
  auto name = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "d%d/f%04d.go", i % 7, i);
    return std::string(buf);
  };
  for (int i = 0; i < kFiles; i++) {
    std::string body = "package a\n// TODO: " + std::to_string(i) + "\n";
    if (i % 500 == 0) body += std::string(1 << 20, '\n') + "// TODO: late " + std::to_string(i) + "\n";
    s.Write(name(i), body);
  }
  for (int d = 0; d < 7; d++) {
    for (int i = d; i < kFiles; i += 7) {
      want.push_back("TODO " + std::to_string(i) + " @ " + s.Path(name(i)) + ":2");
      if (i % 500 == 0) {
        want.push_back("TODO late " + std::to_string(i) + " @ " + s.Path(name(i)) + ":" + std::to_string((1 << 20) + 3));
      }
    }
  }
  for (ReadImpl impl : readImpls()) {
    // A queue shorter than a batch makes workers take what there is.
    for (size_t walk_ahead : {size_t{1024}, size_t{5}}) {
      Todo todo = newTodo();
      todo.Tune.read = impl;
      todo.Tune.walk_ahead = walk_ahead;
      auto count = todo.SearchDir(s.work(), "");
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, kFiles);
      EXPECT_EQ(contents(todo, "TODO"), want);
    }
  }
}

TEST_F(TodoTreeTest, FilesAreReadWhole) {
  // A batched read takes up to 64 KiB of a file; longer files are read on
  // through a buffer of 256 KiB (or a tiny one), in pieces that end at a
  // line break. The last line of each file is a finding, so a file cut
  // short at a read loses it, and a piece that miscounts lines shows in its
  // number. A link is read through; a pipe is reported, not read.
  constexpr size_t kSlot = 64 * 1024;
  constexpr size_t kBuffer = 256 * 1024;
  const std::string last = "// TODO: end";
  struct Case {
    std::string name;
    size_t size;
  };
  const Case cases[] = {{"a.go", 1 + last.size()},  {"a1.go", kSlot - 1},  {"a2.go", kSlot},
                        {"a3.go", kSlot + 1},       {"b.go", kBuffer - 1}, {"c.go", kBuffer},
                        {"d.go", kBuffer + 1},      {"e.go", 2 * kBuffer}, {"f.go", 2 * kBuffer + 1},
                        {"g.go", 4 * kBuffer - 1}};
  std::vector<std::string> want;
  for (const Case& c : cases) {
    s.Write(c.name, std::string(c.size - last.size(), '\n') + last);
    want.push_back("TODO end @ " + s.Path(c.name) + ":" + std::to_string(c.size - last.size() + 1));
  }
  ASSERT_EQ(symlink("f.go", s.Path("link.go").c_str()), 0);
  want.push_back("TODO end @ " + s.Path("link.go") + ":" + std::to_string(2 * kBuffer + 1 - last.size() + 1));
  ASSERT_EQ(mkfifo(s.Path("pipe.go").c_str(), 0644), 0);
  for (ReadImpl impl : readImpls()) {
    for (size_t buffer : {FileReader::kBuffer, size_t{64}}) {
      Todo todo = newTodo();
      todo.Tune.read = impl;
      todo.Tune.buffer = buffer;
      printed.clear();
      auto count = todo.SearchDir(s.work(), "");
      EXPECT_EQ(printed, "search file#" + s.Path("pipe.go") + " error: " + s.Path("pipe.go") + ": not a regular file\n");
      ASSERT_TRUE(count.ok()) << count.error().message();
      EXPECT_EQ(*count, 12);
      EXPECT_EQ(contents(todo, "TODO"), want) << "buffer " << buffer;
    }
  }
}

TEST_F(TodoTreeTest, FilterTakesTheUpperCaseForm) {
  s.Write("a.go", "// TODO: t\n// FIXME: f\n// ISSUE: i\n");
  static const struct {
    std::string filter;
    std::vector<size_t> found;  // per marker: TODO, FIXME, ISSUE
  } cases[] = {
      {"", {1, 1, 1}},      {"todo", {1, 0, 0}},    {"FiXmE", {0, 1, 0}},   {"ISSUE", {0, 0, 1}},
      {"\xc4\xb1ssue", {0, 0, 1}},  // dotless i
      {"nosuch", {0, 0, 0}}, {"todo ", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Todo todo = newTodo();
    ASSERT_FALSE(todo.SearchFile(s.Path("a.go"), c.filter)) << c.filter;
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(todo.Tags.at(kMarkers[i]).Contains.size(), c.found[i]) << c.filter << " " << kMarkers[i];
    }
  }
}

TEST_F(TodoTreeTest, OtherPatternsAreMatchedLineByLine) {
  s.Write("a.go", "// TODO: caf\xe9\n// TODO: fine\r\n");
  Todo utf8 = newTodo(false);
  ASSERT_FALSE(utf8.SearchFile(s.Path("a.go"), ""));
  EXPECT_EQ(contents(utf8, "TODO"), std::vector<std::string>{"TODO fine\r @ " + s.Path("a.go") + ":2"});

  Todo latin1 = newTodo();
  ASSERT_FALSE(latin1.SearchFile(s.Path("a.go"), ""));
  EXPECT_EQ(contents(latin1, "TODO"), (std::vector<std::string>{"TODO caf\xe9 @ " + s.Path("a.go") + ":1",
                                                               "TODO fine\r @ " + s.Path("a.go") + ":2"}));

  // A pattern of its own, with and without a Title group.
  s.Write("b.js", "x\nNOTE: one\n  NOTE: two\n");
  std::map<std::string, Tag> tags;
  tags["NOTE"] = Tag{.Tag = *Compile("^NOTE: (?P<Title>.*)$")};
  tags["BARE"] = Tag{.Tag = *Compile("NOTE")};
  Todo custom = New(std::move(tags), out);
  ASSERT_FALSE(custom.SearchFile(s.Path("b.js"), ""));
  EXPECT_EQ(contents(custom, "NOTE"), std::vector<std::string>{"NOTE one @ " + s.Path("b.js") + ":2"});
  EXPECT_EQ(contents(custom, "BARE"),
            (std::vector<std::string>{"BARE  @ " + s.Path("b.js") + ":2", "BARE  @ " + s.Path("b.js") + ":3"}));
}

TEST_F(TodoTreeTest, LocationIsTheCleanAbsolutePath) {
  s.Write("a.go", "// TODO: t\n");
  s.Write("sub/b.go", "");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(s.work().c_str()), 0);
  const std::string want = "TODO t @ " + std::filesystem::canonical(s.work()).string() + "/a.go:1";
  for (const char* file : {"a.go", "./a.go", "sub/../a.go", "sub//../a.go"}) {
    Todo todo = newTodo();
    EXPECT_FALSE(todo.SearchFile(file, "")) << file;
    EXPECT_EQ(contents(todo, "TODO"), std::vector<std::string>{want}) << file;
  }
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(TodoTreeTest, SearchFileErrors) {
  ASSERT_EQ(mkdir(s.Path("dir.go").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(s.Path("pipe.go").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", s.Path("zero.go").c_str()), 0);
  static const struct {
    std::string file, err;
  } cases[] = {
      {"nosuch.go", "open PATH: No such file or directory"},
      {"dir.go", "PATH: not a regular file"},
      {"pipe.go", "PATH: not a regular file"},
      {"zero.go", "PATH: not a regular file"},
  };
  for (const auto& c : cases) {
    Todo todo = newTodo();
    std::string want = c.err;
    want.replace(want.find("PATH"), 4, s.Path(c.file));
    EXPECT_EQ(todo.SearchFile(s.Path(c.file), "").message(), want);
  }
}

TEST_F(TodoTreeTest, ControlCharactersShownOnlyWhenAsked) {
  s.Write("e\x1b[2J.go", "// TODO: \x1b]0;x\x07\x1b[2J\tend\n");
  for (bool show : {false, true}) {
    std::string shown;
    kr::Printer terminal(&shown, {.terminal = show});
    Todo todo = newTodo();
    todo.Out = &terminal;
    ASSERT_TRUE(todo.SearchDir(s.work(), "").ok());
    const std::string want = show ? "TODO \\x1b]0;x\\x07\\x1b[2J\tend @ " + work() + "/e\\x1b[2J.go:1"
                                  : "TODO \x1b]0;x\x07\x1b[2J\tend @ " + work() + "/e\x1b[2J.go:1";
    EXPECT_EQ(contents(todo, "TODO"), std::vector<std::string>{want});
  }
}

TEST(TodoVisibleTest, ControlsTable) {
  using namespace std::string_literals;
  static const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tkept", "tab\tkept"},
      {"\x1b[2J", "\\x1b[2J"},
      {"bell\x07 nul\x00 cr\r del\x7f"s, "bell\\x07 nul\\x00 cr\\x0d del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x91\x8f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x91\x8f"},
      {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},     // U+009B, a CSI to some terminals
      {"stray \x9b \xe9 \xff", "stray \\x9b \xe9 \xff"},  // not UTF-8: only the C1 byte is shown
      {"cut \xe2\x82", "cut \xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TodoPrintTest, HeadersItemsAndColour) {
  EXPECT_EQ(Highlight("TODO", {37, 102}, true), "\x1b[37;102mTODO\x1b[0m");
  EXPECT_EQ(Highlight("TODO", {37, 102}, false), "TODO");

  std::map<std::string, Tag> tags;
  for (const char* m : {"ISSUE", "FIXME", "TODO", "NOTE"}) tags[m] = Tag{};
  tags["TODO"].Contains = {{"/a.go:1", "TODO one"}, {"/a.go:3", "TODO two"}};
  tags["NOTE"].Contains = {{"/b.go:2", "NOTE n"}};
  std::string printed;
  kr::Printer out(&printed);
  Todo todo = New(std::move(tags), out);
  static const struct {
    std::vector<std::string> names;
    std::string out;
  } cases[] = {
      {{},
       "+++  TODO  +++\nTODO one: /a.go:1\nTODO two: /a.go:3\n\n+++  FIXME  +++\n\n+++  ISSUE  +++\n\n"
       "+++  NOTE  +++\nNOTE n: /b.go:2\n\n"},
      {{"NOTE", "nosuch", "FIXME"}, "+++  NOTE  +++\nNOTE n: /b.go:2\n\n+++  FIXME  +++\n\n"},
  };
  for (const auto& c : cases) {
    printed.clear();
    todo.Print(c.names);
    EXPECT_EQ(printed, c.out);
  }
}

}  // namespace
}  // namespace kr_todo
