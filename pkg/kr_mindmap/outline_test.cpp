/*
 * Pins the exact HTML that OutlineHTML makes of Markdown. One table covers structure, namely how
 * headings nest, where other blocks go and what counts as front matter, and a second covers text
 * that tries to become markup or a script link. The last test feeds in nesting deep enough to
 * exhaust the stack of code that recurses once per level. The tests share no state and compare
 * whole strings or positions, so a changed newline in the output fails them too.
 */
#include "pkg/kr_mindmap/outline.h"

#include <gtest/gtest.h>

#include <string>

namespace kr_mindmap {
namespace {

TEST(OutlineTest, HeadingsNestAsTheMapDoes) {
  // A heading closes the open ones of its own level or deeper and joins the list of what remains.
  // After "# A" and "### C", "## B" closes C and becomes its neighbour under A, although their
  // levels differ. With "## Two" before "# One" nothing remains open, so both end up in the one
  // top list. Front matter counts only from the very first line, which is why the "---" under Sub
  // still makes a heading.
  static const struct {
    const char* name;
    std::string markdown;
    std::string html;
  } cases[] = {
      {"empty", "", ""},
      {"levels, with lists and code under them",
       "# Plan\n\nWhy.\n\n## Goals\n\n- one\n  - two\n- three\n\n## Code\n\n```js\nx < 1\n```\n\n# Later\n",
       "<ul>\n<li><h1>Plan</h1>\n<p>Why.</p>\n"
       "<ul>\n<li><h2>Goals</h2>\n<ul>\n<li>one\n<ul>\n<li>two</li>\n</ul>\n</li>\n<li>three</li>\n</ul>\n</li>\n"
       "<li><h2>Code</h2>\n<pre><code class=\"language-js\">x &lt; 1\n</code></pre>\n</li>\n</ul>\n</li>\n"
       "<li><h1>Later</h1>\n</li>\n</ul>\n"},
      {"a skipped level nests under the last heading above it",
       "# A\n### C\n## B\n#### D\n",
       "<ul>\n<li><h1>A</h1>\n<ul>\n<li><h3>C</h3>\n</li>\n<li><h2>B</h2>\n<ul>\n<li><h4>D</h4>\n</li>\n</ul>\n"
       "</li>\n</ul>\n</li>\n</ul>\n"},
      {"blocks before the first heading, a deeper one first",
       "- item\n\n## Two\n# One\n",
       "<ul>\n<li>item</li>\n</ul>\n<ul>\n<li><h2>Two</h2>\n</li>\n<li><h1>One</h1>\n</li>\n</ul>\n"},
      {"setext headings", "Title\n=====\n\nSub\n---\n",
       "<ul>\n<li><h1>Title</h1>\n<ul>\n<li><h2>Sub</h2>\n</li>\n</ul>\n</li>\n</ul>\n"},
      {"front matter is left out", "---\nmarkmap:\n  colorFreezeLevel: 2\n---\n# A\n",
       "<ul>\n<li><h1>A</h1>\n</li>\n</ul>\n"},
      {"front matter with CRLF lines", "---\r\ntitle: x\r\n---\r\n# A\r\n", "<ul>\n<li><h1>A</h1>\n</li>\n</ul>\n"},
      {"an unclosed fence is not front matter", "---\n# A\n", "<hr />\n<ul>\n<li><h1>A</h1>\n</li>\n</ul>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutlineHTML(c.markdown), c.html) << c.name;
  }
}

// Nothing of the outline becomes markup of the page or a link that runs
// script, and what it says stays readable.
TEST(OutlineTest, OutlineTextCannotBecomeMarkup) {
  // A tag or comment inside a line is removed with the spaces around it kept, hence the two spaces
  // in "a  b  d". In a code span or after a backslash the same characters are text and come out
  // escaped. A link with a refused address keeps its text and gets an empty href.
  static const struct {
    const char* name;
    std::string markdown;
    std::string html;
  } cases[] = {
      {"links keep their address", "- [docs](https://example.com/a?b=1&c=2 \"t\")\n",
       "<ul>\n<li><a href=\"https://example.com/a?b=1&amp;c=2\" title=\"t\">docs</a></li>\n</ul>\n"},
      {"script addresses are dropped", "- [x](javascript:alert(1)) [y](data:text/html,hi)\n",
       "<ul>\n<li><a href=\"\">x</a> <a href=\"\">y</a></li>\n</ul>\n"},
      {"a tag in a line goes, its text stays", "# A <b>bold</b> word\n",
       "<ul>\n<li><h1>A bold word</h1>\n</li>\n</ul>\n"},
      {"the sequences that end a script or open a comment",
       "- a </script> b <!-- c --> d\n- `</script><!--`\n- 1 < 2 & <\\!--\n",
       "<ul>\n<li>a  b  d</li>\n<li><code>&lt;/script&gt;&lt;!--</code></li>\n<li>1 &lt; 2 &amp; &lt;!--</li>\n</ul>\n"},
      {"an HTML block shows as code", "<div>\n<script>alert(1)</script>\n</div>\n",
       "<pre><code>&lt;div&gt;\n&lt;script&gt;alert(1)&lt;/script&gt;\n&lt;/div&gt;\n</code></pre>\n"},
      {"a comment block shows as code", "<!-- note -->\n",
       "<pre><code>&lt;!-- note --&gt;\n</code></pre>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutlineHTML(c.markdown), c.html) << c.name;
  }
}

TEST(OutlineTest, DeepNestingIsRenderedWithoutRecursion) {
  // Each ">" opens one more block quote, so this single line nests 100000 deep.
  std::string quotes(100000, '>');
  std::string html = OutlineHTML(quotes + " x\n");
  // Each opening tag with its newline takes 13 characters, so the paragraph must start at 1300000,
  // after all of them.
  EXPECT_EQ(html.find("<p>x</p>"), 100000 * std::string("<blockquote>\n").size());

  // No address follows the brackets and no reference is defined, so they make no link and have to
  // come back unchanged as text.
  std::string brackets = std::string(100000, '[') + "x" + std::string(100000, ']');
  EXPECT_EQ(OutlineHTML(brackets), "<p>" + brackets + "</p>\n");
}

}  // namespace
}  // namespace kr_mindmap
