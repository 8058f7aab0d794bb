/*
 * Checks how the libraries of the mind-map page are unpacked, put inside the page and answered for
 * when a script asks for them later. The first tests use archives, assets and a template built in
 * memory, so their expected output is exact. The tests on PackedAssetsTest use the libraries built
 * into the binary, unpacked anew before each test, and are skipped when there are none. gzip and
 * unbase64 undo what UnpackAssets and Base64 do, which lets a test make input for the one and read
 * back output of the other. The test of the lock also needs the source tree and a filled download
 * cache.
 */
#include "pkg/kr_mindmap/offline.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/kr_mindmap/mindmap.h"
#include "pkg/kr_mindmap/packed.h"

namespace kr_mindmap {
namespace {

// Counts overlapping matches too, since the search resumes one character after the last match and
// not after its end: "aa" is found twice in "aaa".
size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Only text is lowered, so part has to be given in lower case or it can never match a letter.
// Needed because HTML ends a script at "</SCRIPT" as well as at "</script".
size_t countCaseless(std::string text, std::string_view part) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return count(text, part);
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // zlib ones.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // out has the size deflateBound gives as the worst case, so a single call with Z_FINISH must
  // reach the end of the stream. total_out then cuts off the unused rest.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A file that cannot be opened gives an empty string and no error, so a caller that needs the file
// has to check for that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Expects nothing but base64 digits and the padding, at which it stops. Written apart from Base64,
// so the two can check each other.
std::string unbase64(std::string_view text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // At most 6 bits wait from earlier digits and each digit adds 6, so 12 bits are enough to
    // keep. For "Zg==", Z is 25 and g is 32: acc is 25 * 64 + 32 = 1632 with 12 bits, and 1632 >>
    // 4 is 102, the letter f. The 4 bits left over are dropped at the "=".
    acc = (acc << 6 | static_cast<unsigned>(digits.find(c))) & 0xfff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

TEST(OfflineTest, Base64) {
  // The lengths 0 to 6 go through each kind of padding twice. The last case holds a zero byte and
  // bytes above 0x7f, which a signed char would spoil, and gives both "+" and "/".
  static const struct {
    std::string data, encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.data), c.encoded) << c.encoded;
    // The tests of the inlined style sheets rely on unbase64, so it is held to the same table.
    EXPECT_EQ(unbase64(c.encoded), c.data) << c.encoded;
  }
}

TEST(OfflineTest, UnpacksWhatTheBuildPacks) {
  // The length is given because the literal would otherwise end at its first zero byte.
  std::string font("\x00\x01\n\xff", 4);
  // Each manifest line is a size and a path, an empty line ends the manifest, and the files follow
  // with nothing between them: 4 + 0 + 6 = 10 bytes here. The font holds a newline and b.js ends
  // in an empty line, so only the sizes can tell where a file stops.
  auto assets = UnpackAssets(gzip("4 a@1/x.woff2\n0 a@1/empty.js\n6 b@2/dist/b.js\n\n" + font + "b();\n\n"));
  ASSERT_TRUE(assets.ok()) << assets.error().message();
  EXPECT_EQ(*assets, (Assets{{"a@1/x.woff2", font}, {"a@1/empty.js", ""}, {"b@2/dist/b.js", "b();\n\n"}}));

  // Each archive has one fault. The 12 bytes kept of the one cut short are the 10 of the gzip
  // header and 2 of the data, so unpacking starts well and then runs out. "x();" is 4 bytes long:
  // a manifest that says 5 lacks one, and one that says 2 leaves 2 over.
  static const struct {
    const char* name;
    std::string packed;
    std::string error;
  } cases[] = {
      {"not gzip", "4 a@1/x.js\n\nx();", "incorrect header check"},
      {"cut short", gzip("4 a@1/x.js\n\nx();").substr(0, 12), "the data is cut short"},
      {"no end of the manifest", gzip("4 a@1/x.js\n"), "the manifest has no end"},
      {"a size that is no number", gzip("four a@1/x.js\n\nx();"), "bad manifest line \"four a@1/x.js\""},
      {"no path", gzip("4 \n\nx();"), "bad manifest line \"4 \""},
      {"a file longer than what follows", gzip("5 a@1/x.js\n\nx();"), "a@1/x.js is cut short"},
      {"more than the manifest names", gzip("2 a@1/x.js\n\nx();"), "2 bytes more than the manifest names"},
  };
  for (const auto& c : cases) {
    auto got = UnpackAssets(c.packed);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), "unpack the mind-map libraries: " + c.error) << c.name;
  }
}

TEST(OfflineTest, InlinesEveryLibraryOfTheTemplate) {
  const std::string pageTemplate =
      "<html><head><title>T</title>\n"
      "<link rel=\"stylesheet\" href=\"https://cdn.test/npm/f@1/dist/a.css\">\n"
      "</head><body>\n<div>x</div>\n"
      "<script src=\"https://cdn.test/npm/f@1/dist/a.js\"></script>\n"
      "<script>inline();</script>\n"
      "<script src=\"https://cdn.test/npm/g@2/b.js\" defer></script>\n"
      "</body></html>\n";
  const std::string font("\x00\x01\xff", 3);
  // f@1/lazy.js and f@1/lazy.css have no tag in the template, so they must turn up in the
  // answering script. The licence and the scripts hold the sequences that would end a comment or a
  // script if they reached the page as they are.
  const Assets assets = {
      {"f@1/LICENSE", "MIT -- x\n--->"},
      {"f@1/dist/a.css",
       "@font-face{src:url(fonts/x.woff2) format(\"woff2\"),url(fonts/x.woff) format(\"woff\")}"
       ".i{background:url('../img.png')}.j{background:url(\"fonts/x.woff2\")}.k{background:url(https://a/b.png)}"},
      {"f@1/dist/fonts/x.woff2", font},
      {"f@1/dist/a.js", "var s = '</script><!--';"},
      {"f@1/lazy.js", "lazy('</SCRIPT>', \"it's\\n\");"},
      {"f@1/lazy.css", ".l{background:url(dist/fonts/x.woff2)}"},  // relative to f@1/
      {"g@2/b.js", "b();"},
      {"g@2/LICENSE", "BSD\n"},
  };
  auto got = InlineAssets(pageTemplate, "https://cdn.test/npm/", assets);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::string& page = *got;

  const std::string fontAddress = "data:font/woff2;base64,AAH/";
  // The font is replaced whether its address is quoted or not, and the quotes go with it. The
  // addresses of files that assets lack, and the one with a host, stay as they were.
  const std::string css =
      "@font-face{src:url(" + fontAddress + ") format(\"woff2\"),url(fonts/x.woff) format(\"woff\")}"
      ".i{background:url('../img.png')}.j{background:url(" + fontAddress + ")}.k{background:url(https://a/b.png)}";
  // Each "--" is split by a space, so "--->" becomes "- - ->" and cannot close the comment early.
  // The packages come in the order of their names, and a licence without a final newline gets one.
  const std::string licences =
      "<!--\nThis page carries these npm packages, each under the licence after its name.\n"
      "\nf@1\n\nMIT - - x\n- - ->\n"
      "\ng@2\n\nBSD\n-->\n";
  // The last 9 characters, "<script>" and its newline, open the answering script; the text cut out
  // as answer below starts with them again.
  const std::string head = "<html><head><title>T</title>\n" + licences +
                           "<link rel=\"stylesheet\" href=\"data:text/css;charset=utf-8;base64," + Base64(css) +
                           "\" data-npm=\"f@1/dist/a.css\">\n</head><body>\n<div>x</div>\n<script>\n";
  EXPECT_EQ(page.substr(0, head.size()), head);
  const std::string tail = "<script src=\"data:text/javascript;charset=utf-8;base64," +
                           Base64("var s = '</script><!--';") + "\" data-npm=\"f@1/dist/a.js\"></script>\n" +
                           "<script>inline();</script>\n" +
                           "<script src=\"data:text/javascript;charset=utf-8;base64,YigpOw==\" data-npm=\"g@2/b.js\" "
                           "defer></script>\n</body></html>\n";
  // Stops here if the page is too short, as the unsigned subtractions below would wrap around.
  ASSERT_GE(page.size(), head.size() + tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);

  // Between them, the script that answers later requests for the CDN from
  // the files no tag of the page loads.
  std::string answer = page.substr(head.size() - 9, page.size() - tail.size() - head.size() + 9);
  // The text runs from the opening of the table to its closing brace, so an extra entry would fail
  // too: files that a tag already carries, licences and fonts are not listed. The font is inside
  // lazy.css here as well.
  EXPECT_NE(answer.find("  var cdn = 'https://cdn.test/npm/';\n  var carried = {\n"
                        "    'f@1/lazy.css': 'data:text/css;charset=utf-8;base64," +
                        Base64(".l{background:url(" + fontAddress + ")}") + "',\n"
                        "    'f@1/lazy.js': 'data:text/javascript;charset=utf-8;base64," +
                        Base64("lazy('</SCRIPT>', \"it's\\n\");") + "',\n  };\n"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.substr(answer.size() - 10), "</script>\n");

  // No text of a library is parsed as HTML: every script ends at its own
  // end tag, and the one comment is the licences'.
  EXPECT_EQ(countCaseless(page, "</script"), count(page, "<script"));
  EXPECT_EQ(count(page, "<!--"), 1u);
  EXPECT_EQ(count(page, "-->"), 1u);

  // The package keeps its licence and loses just the script the template loads, so the error has
  // to name that file.
  Assets lacking = assets;
  lacking.erase("g@2/b.js");
  auto missing = InlineAssets(pageTemplate, "https://cdn.test/npm/", lacking);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "the mind-map libraries in kr lack g@2/b.js");
}

// The libraries packed into this kr at build time.
class PackedAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, as does a failed assertion here, so a
    // test can count on assets_ being filled.
    if (packed::kSize == 0) GTEST_SKIP() << "kr was built without the offline libraries";
    auto unpacked = UnpackAssets(std::string_view(reinterpret_cast<const char*>(packed::kData), packed::kSize));
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
    assets_ = std::move(*unpacked);
  }
  Assets assets_;
};

// Every package of the lock is there with its licence, file for file as the
// package has it, and the licences are also in the repository.
TEST_F(PackedAssetsTest, AreThePackagesOfTheLock) {
  std::string licences = readFile(std::string(KR_SOURCE_DIR) + "/pkg/kr_mindmap/npm-licenses.txt");
  std::ifstream lock(std::string(KR_SOURCE_DIR) + "/pkg/kr_mindmap/npm.lock");
  std::vector<std::string> packages;
  for (std::string line; std::getline(lock, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, version;
    fields >> name >> version;
    packages.push_back(name + "@" + version);
  }
  // A lock that could not be opened would leave the list empty and the loop after this with
  // nothing to check. The number has to change along with the packages in the lock.
  ASSERT_EQ(packages.size(), 7u);
  for (const std::string& package : packages) {
    auto licence = assets_.find(package + "/LICENSE");
    ASSERT_NE(licence, assets_.end()) << package;
    EXPECT_NE(licences.find("\n" + package + "\n\n" + licence->second), std::string::npos) << package;
  }
  // The other direction: no file may come from outside the lock. The slash keeps a version from
  // matching a longer one that begins with it.
  for (const auto& asset : assets_) {
    const std::string& path = asset.first;
    EXPECT_TRUE(std::any_of(packages.begin(), packages.end(),
                            [&](const std::string& p) { return path.starts_with(p + "/"); }))
        << path;
  }

  // The same files, unpacked by tar for the browser tests.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CACHE_HOME counts as unset. With HOME=/home/u and no XDG_CACHE_HOME this is
  // /home/u/.cache/kr-test-npm/npm/.
  std::string cache = (xdg != nullptr && *xdg != 0 ? xdg : std::string(home ? home : "") + "/.cache") + "/kr-test-npm/npm/";
  for (const char* path : {"d3@6.7.0/dist/d3.min.js", "katex@0.16.0/dist/fonts/KaTeX_Main-Regular.woff2",
                           "prismjs@1.28.0/components/prism-cpp.min.js", "webfontloader@1.6.28/webfontloader.js"}) {
    // Has to come before assets_[path], which would add an empty file under a path that is not
    // there.
    ASSERT_TRUE(assets_.count(path)) << path;
    std::string original = readFile(cache + path);
    ASSERT_FALSE(original.empty()) << cache << path << " is missing: run tools/deps.sh";
    // Compared inside EXPECT_TRUE, so a difference prints the path and not two whole libraries.
    EXPECT_TRUE(assets_[path] == original) << path;
  }
}

TEST_F(PackedAssetsTest, OfflinePageCarriesEveryLibrary) {
  auto offline = OfflineTemplate();
  ASSERT_TRUE(offline.ok()) << offline.error().message();
  std::string page = OfflineMindmap("# A\n", *offline);
  std::string online = Mindmap("# A\n");

  // The tags of the page in their order, each with the file it loaded
  // from the CDN; the CDN is named once more, by the script that answers
  // for it.
  const std::string cdn = "https://cdn.jsdelivr.net/npm/";
  std::vector<std::string> loaded, carried;
  for (size_t at = online.find("=\"" + cdn); at != std::string::npos; at = online.find("=\"" + cdn, at + 1)) {
    // Skips the equals sign and the quote, then the CDN's address, which leaves the path as
    // data-npm has it.
    size_t start = at + 2 + cdn.size();
    loaded.push_back(online.substr(start, online.find('"', start) - start));
  }
  for (size_t at = page.find(" data-npm=\""); at != std::string::npos; at = page.find(" data-npm=\"", at + 1)) {
    // 11 is the length of the text searched for, with its leading space and its opening quote.
    size_t start = at + 11;
    carried.push_back(page.substr(start, page.find('"', start) - start));
  }
  EXPECT_EQ(loaded.size(), 8u);
  // Compares the order as well as the files, since scripts that depend on each other must still
  // run in turn.
  EXPECT_EQ(carried, loaded);
  EXPECT_EQ(count(page, cdn), 1u);
  EXPECT_NE(page.find("var cdn = '" + cdn + "';"), std::string::npos);

  // KaTeX's fonts are inside its style sheet, every one it names.
  const std::string katexCSS = "katex@0.16.0/dist/katex.min.css";
  size_t tag = page.find(" data-npm=\"" + katexCSS + "\"");
  ASSERT_NE(tag, std::string::npos);
  // data-npm stands after the address in its tag, so the search goes backwards: the nearest
  // "base64," starts the data and the nearest quote ends it. Neither can occur within base64 text.
  size_t start = page.rfind("base64,", tag) + 7;
  std::string css = unbase64(page.substr(start, page.rfind('"', tag) - start));
  const std::string& original = assets_[katexCSS];
  // The three counts together show that each of the 20 font addresses was replaced and none was
  // left to fetch.
  EXPECT_EQ(count(original, ".woff2)"), 20u);
  EXPECT_EQ(count(css, "url(data:font/woff2;base64,"), 20u);
  EXPECT_EQ(count(css, ".woff2)"), 0u);
  EXPECT_NE(css.find("url(data:font/woff2;base64," + Base64(assets_["katex@0.16.0/dist/fonts/KaTeX_Main-Regular.woff2"]) +
                     ") format(\"woff2\")"),
            std::string::npos);

  // Every script ends at its own end tag; the comments are the licences'.
  EXPECT_EQ(countCaseless(page, "</script"), count(page, "<script"));
  EXPECT_EQ(count(page, "<!--"), 1u);
}

// The outline goes into the offline page exactly as into the other, with
// the same escaping (an empty outline takes the placeholder's comment out).
TEST_F(PackedAssetsTest, OutlinesThatWouldBreakThePageAreEscaped) {
  auto offline = OfflineTemplate();
  ASSERT_TRUE(offline.ok()) << offline.error().message();
  // The page without an outline is the measure for the counts below, which hold whatever tags the
  // template itself has.
  const std::string empty = OfflineMindmap("", *offline);
  // An end tag in a code span, one in capitals with a space, a comment that is never closed, and a
  // code block with all of them.
  for (const std::string markdown : {"- `</script>` ends it\n", "- a </SCRIPT > b\n", "- <!-- <script>\n- after\n",
                                     "```html\n<script>\n</script>\n<!-- c -->\n```\n"}) {
    std::string page = OfflineMindmap(markdown, *offline);
    // The difference is one for each of these texts, also for the one that has no end tag, so it
    // does not come from the text. An end tag that got through unescaped would make it larger.
    EXPECT_EQ(countCaseless(page, "</script"), countCaseless(empty, "</script") + 1) << markdown;
    EXPECT_EQ(count(page, "<!--"), count(empty, "<!--")) << markdown;
    EXPECT_EQ(count(page, "<div class=\"kr-outline\" id=\"kr-outline\">\n<p class=\"kr-outline-note\">The mind map is "
                          "drawn by the scripts in this page, which did not run: here is its outline.</p>\n"),
              1u);
  }
}

}  // namespace
}  // namespace kr_mindmap
