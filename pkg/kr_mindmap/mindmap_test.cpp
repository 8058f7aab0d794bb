#include "pkg/kr_mindmap/mindmap.h"

#include <gtest/gtest.h>

#include "pkg/kr_mindmap/outline.h"

#include <string>
#include <vector>

namespace kr_mindmap {
namespace {

size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// What the page shows when its scripts do not load: markdown's outline
// after a line on how to make a page that needs none.
std::string fallback(const std::string& markdown) {
  return "<div class=\"kr-outline\" id=\"kr-outline\">\n<p class=\"kr-outline-note\">The mind map is drawn by "
         "scripts from https://cdn.jsdelivr.net/npm/, which did not load: here is its outline. <code>kr mindmap "
         "--offline FILE</code> writes a page that needs no network.</p>\n" +
         OutlineHTML(markdown) + "</div>\n";
}

// page with markdown's fallback where the page of markdown has it.
std::string withFallback(std::string page, const std::string& markdown) {
  return page.insert(page.rfind("</body>"), fallback(markdown));
}

// The template itself: the page of an empty outline without its fallback,
// with the placeholder put back where the outline went.
std::string pageTemplate() {
  std::string page = Mindmap("");
  page.erase(page.find(fallback("")), fallback("").size());
  return page.insert(page.find("id=\"mm\">\n        ") + 17, kPlaceholder);
}

TEST(MindmapTest, TemplateShape) {
  std::string page = pageTemplate();
  EXPECT_EQ(page.substr(0, 17), "\n<!DOCTYPE html>\n");
  EXPECT_EQ(count(page, kPlaceholder), 1u);
  EXPECT_NE(page.find("<script type=\"text/template\" id=\"mm\">\n        <!--markdown-->\n"),
            std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  // The outline comes after every script, so that a page whose scripts load
  // never shows it, not even while they load.
  std::string withOutline = Mindmap("# A\n");
  EXPECT_GT(withOutline.find("<div class=\"kr-outline\""), withOutline.rfind("</script>"));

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
      {"near misses", "<script> </scrip </ script <! -- <-- <\\/script <\\!-- <\\\\ \\<\n"},
  };
  for (const auto& c : cases) {
    std::string want = page.substr(0, at) + c.markdown + page.substr(at + kPlaceholder.size());
    EXPECT_EQ(Mindmap(c.markdown), withFallback(want, c.markdown)) << c.name;
  }
}

// What the page's unescaping script does: drop the backslash after each "<".
std::string unescape(std::string text) {
  for (size_t at = text.find("<\\"); at != std::string::npos; at = text.find("<\\", at + 1)) text.erase(at + 1, 1);
  return text;
}

size_t countCaseless(std::string text, std::string part) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return count(text, part);
}

TEST(MindmapTest, OutlinesThatWouldBreakThePageAreEscaped) {
  const std::string page = pageTemplate();
  const size_t at = page.find(kPlaceholder);
  const size_t divEnd = page.find("</div>\n", at) + 7;
  const std::string unescapeScript =
      "<script>\n(function () {\n  var mm = document.getElementById('mm');\n"
      "  mm.textContent = mm.textContent.replace(/<\\\\/g, '<');\n})();\n</script>\n";
  static const struct {
    const char* name;
    std::string markdown;
    std::string inserted;  // what goes where the placeholder was
  } cases[] = {
      {"end tag", "- `</script>` ends it\n", "- `<\\/script>` ends it\n"},
      {"any case, space", "- a </SCRIPT > b\n", "- a <\\/SCRIPT > b\n"},
      {"comment then script", "- <!-- <script>\n- after\n", "- <\\!-- <script>\n- after\n"},
      {"placeholder inside", "# A\n<!--markdown-->\n", "# A\n<\\!--markdown-->\n"},
      {"escape marks kept", "<\\/script </script <\\\\", "<\\\\/script <\\/script <\\\\\\"},
      {"at the very end", "x </scRipt", "x <\\/scRipt"},
      {"code block about HTML", "```html\n<script>\n</script>\n<!-- c -->\n```\n",
       "```html\n<script>\n<\\/script>\n<\\!-- c -->\n```\n"},
  };
  for (const auto& c : cases) {
    std::string want = page.substr(0, at) + c.inserted + page.substr(at + kPlaceholder.size(), divEnd - at - kPlaceholder.size()) +
                       unescapeScript + page.substr(divEnd);
    std::string got = Mindmap(c.markdown);
    EXPECT_EQ(got, withFallback(want, c.markdown)) << c.name;
    EXPECT_EQ(unescape(c.inserted), c.markdown) << c.name;
    // Nothing from the outline can end an element or open a comment, in the
    // template element or in the outline shown without scripts.
    EXPECT_EQ(countCaseless(got, "</script"), countCaseless(page, "</script") + 1) << c.name;
    EXPECT_EQ(count(got, "<!--"), count(page, "<!--") - 1) << c.name;
  }
}

TEST(MindmapTest, ReloadScriptAndVersion) {
  std::string page = Mindmap("# A\n");
  EXPECT_EQ(PageVersion(page), PageVersion(Mindmap("# A\n")));
  EXPECT_NE(PageVersion(page), PageVersion(Mindmap("# B\n")));
  EXPECT_EQ(PageVersion(page).size(), 16u);

  std::string reloading = WithReload(page, "0123456789abcdef");
  size_t body = page.rfind("</body>");
  EXPECT_EQ(reloading.substr(0, body), page.substr(0, body));
  EXPECT_EQ(reloading.substr(reloading.size() - (page.size() - body)), page.substr(body));
  EXPECT_NE(reloading.find("fetch('/.kr/reload?v=0123456789abcdef'"), std::string::npos) << reloading;
}

}  // namespace
}  // namespace kr_mindmap
