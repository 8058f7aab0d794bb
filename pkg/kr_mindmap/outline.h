#pragma once

#include <string>
#include <string_view>

namespace kr_mindmap {

// The outline of markdown as nested HTML lists, readable with no script:
// each heading is an item holding its heading element, the blocks under it
// as the Markdown has them (lists, paragraphs, code) and then a list of its
// subheadings, nested by level as the mind map nests them; blocks before the
// first heading come first. A front matter block is left out. Text is
// escaped, links keep their address (apart from script, file and data
// addresses, which are dropped), a raw HTML block shows as code and a raw
// tag inside a line is left out, so nothing in markdown becomes markup of
// the page.
std::string OutlineHTML(std::string_view markdown);

}  // namespace kr_mindmap
