#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace kr_mindmap {

// Library files by their path on the CDN ("katex@0.16.0/dist/katex.min.css").
using Assets = std::map<std::string, std::string, std::less<>>;

// The files of packed, laid out as packed.h describes. Fails, naming the
// fault, on anything else: not gzip, cut short, a manifest that does not
// add up to the files after it.
kr::Result<Assets> UnpackAssets(std::string_view packed);

// page_template with every library it loads from the CDN inside it:
// - each style sheet and script of the page becomes a data: address of the
//   file (a script keeps its place, order and defer, and no text of a file
//   is ever parsed as HTML), tagged data-npm="PATH";
// - a style sheet's fonts go into it as data: addresses too;
// - a script before the libraries answers the addresses of the CDN that the
//   libraries ask for later (KaTeX, Prism and its languages) from the files
//   the page carries, so nothing is fetched;
// - a comment after the title holds the licence of every package.
// Fails when assets lack a file the page needs.
kr::Result<std::string> InlineAssets(std::string_view page_template, std::string_view cdn, const Assets& assets);

// data as standard base64, padded.
std::string Base64(std::string_view data);

}  // namespace kr_mindmap
