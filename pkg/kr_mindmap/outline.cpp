#include "pkg/kr_mindmap/outline.h"

#include <cmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace kr_mindmap {

namespace {

struct FreeNode {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

// markdown without a leading front matter block: a line "---", then
// everything up to the next line "---" and that line.
std::string_view withoutFrontMatter(std::string_view markdown) {
  auto lineEnd = [&](size_t from) {
    size_t end = markdown.find('\n', from);
    return end == std::string_view::npos ? markdown.size() : end;
  };
  auto isFence = [&](size_t from, size_t to) {
    std::string_view line = markdown.substr(from, to - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line == "---";
  };
  size_t end = lineEnd(0);
  if (!isFence(0, end)) return markdown;
  for (size_t from = end + 1; from < markdown.size(); from = end + 1) {
    end = lineEnd(from);
    if (isFence(from, end)) return markdown.substr(std::min(end + 1, markdown.size()));
  }
  return markdown;
}

// Raw HTML of the outline would become markup of the page: a block of it
// turns into a code block that shows it, a tag inside a line goes (the text
// between two tags stays).
void disarmHTML(cmark_node* document) {
  std::vector<cmark_node*> tags, blocks;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    if (cmark_node_get_type(node) == CMARK_NODE_HTML_INLINE) tags.push_back(node);
    if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) blocks.push_back(node);
  }
  cmark_iter_free(iter);
  for (cmark_node* tag : tags) cmark_node_free(tag);
  for (cmark_node* block : blocks) {
    cmark_node* code = cmark_node_new(CMARK_NODE_CODE_BLOCK);
    cmark_node_set_literal(code, cmark_node_get_literal(block));
    cmark_node_replace(block, code);
    cmark_node_free(block);
  }
}

void appendHTML(std::string& out, cmark_node* node) {
  // The default options are the safe ones: no raw HTML, no javascript:,
  // vbscript:, file: or (other than image) data: addresses.
  char* html = cmark_render_html(node, CMARK_OPT_DEFAULT);
  out += html;
  std::free(html);
}

}  // namespace

std::string OutlineHTML(std::string_view markdown) {
  markdown = withoutFrontMatter(markdown);
  std::unique_ptr<cmark_node, FreeNode> document(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  disarmHTML(document.get());

  struct Heading {
    int level;
    bool subheadings;  // whether its list of subheadings is open
  };
  std::vector<Heading> open;  // the headings the next block belongs to, outermost first
  bool topList = false;
  std::string out;
  for (cmark_node* node = cmark_node_first_child(document.get()); node != nullptr; node = cmark_node_next(node)) {
    if (cmark_node_get_type(node) != CMARK_NODE_HEADING) {
      appendHTML(out, node);
      continue;
    }
    int level = cmark_node_get_heading_level(node);
    while (!open.empty() && open.back().level >= level) {
      if (open.back().subheadings) out += "</ul>\n";
      out += "</li>\n";
      open.pop_back();
    }
    bool& listOpen = open.empty() ? topList : open.back().subheadings;
    if (!listOpen) out += "<ul>\n";
    listOpen = true;
    out += "<li>";
    appendHTML(out, node);
    open.push_back({level, false});
  }
  for (; !open.empty(); open.pop_back()) {
    if (open.back().subheadings) out += "</ul>\n";
    out += "</li>\n";
  }
  if (topList) out += "</ul>\n";
  return out;
}

}  // namespace kr_mindmap
