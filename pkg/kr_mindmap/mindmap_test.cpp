#include "pkg/kr_mindmap/mindmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr_mindmap {
namespace {

size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The page with nothing but its placeholder filled in: the template itself.
std::string pageTemplate() { return Mindmap(kPlaceholder); }

TEST(MindmapTest, TemplateShape) {
  std::string page = pageTemplate();
  EXPECT_EQ(page.substr(0, 17), "\n<!DOCTYPE html>\n");
  EXPECT_EQ(count(page, kPlaceholder), 1u);
  EXPECT_NE(page.find("<script type=\"text/template\" id=\"mm\">\n        <!--markdown-->\n"),
            std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");

  // The libraries, at the versions the drawing script is written against,
  // in load order: the view needs d3, the toolbar needs the view.
  std::vector<std::string> assets;
  const std::string cdn = "\"https://cdn.jsdelivr.net/npm/";
  for (size_t at = page.find(cdn); at != std::string::npos; at = page.find(cdn, at + 1)) {
    size_t start = at + cdn.size();
    assets.push_back(page.substr(start, page.find('"', start) - start));
  }
  EXPECT_EQ(assets, (std::vector<std::string>{
                        "markmap-toolbar@0.14.4/dist/style.css",
                        "katex@0.16.0/dist/katex.min.css",
                        "prismjs@1.28.0/themes/prism.css",
                        "d3@6.7.0/dist/d3.min.js",
                        "markmap-lib@0.14.4/dist/browser/index.min.js",
                        "markmap-view@0.14.4/dist/index.min.js",
                        "markmap-toolbar@0.14.4/dist/index.umd.min.js",
                        "webfontloader@1.6.28/webfontloader.js",
                    }));
}

TEST(MindmapTest, InsertsMarkdownUnchangedOnce) {
  std::string page = pageTemplate();
  size_t at = page.find(kPlaceholder);
  static const struct {
    const char* name;
    std::string markdown;
  } cases[] = {
      {"empty", ""},
      {"outline", "# Plan\n\n- one\n  - two\n"},
      {"html and specials", "a <b>&amp;</b> $1 \\n ${x}\n"},
      {"placeholder inside", "# A\n<!--markdown-->\n<!--markdown-->\n"},
  };
  for (const auto& c : cases) {
    std::string want = page.substr(0, at) + c.markdown + page.substr(at + kPlaceholder.size());
    EXPECT_EQ(Mindmap(c.markdown), want) << c.name;
  }
}

}  // namespace
}  // namespace kr_mindmap
