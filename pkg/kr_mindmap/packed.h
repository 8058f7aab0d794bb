#pragma once

#include <cstddef>

// The browser libraries of offline pages, as the build packed them
// (tools/embed.cmake): the gzip of a manifest, one line "SIZE PATH" per file
// and then an empty line, followed by the files in that order. PATH is the
// file's path on the CDN ("d3@6.7.0/dist/d3.min.js"). The data sits in a
// section of its own that only --offline reads, so other commands neither
// load nor unpack it. kSize is 0 in a kr built without them.
namespace kr_mindmap::packed {

extern const unsigned char kData[];
extern const size_t kSize;

}  // namespace kr_mindmap::packed
