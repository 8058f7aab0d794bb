#pragma once

#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace kr_mindmap {

// The placeholder of the page template that Mindmap fills.
inline constexpr std::string_view kPlaceholder = "<!--markdown-->";

// The page that draws markdown as a mind map in the browser: the template
// with its first placeholder replaced by markdown as it is (no escaping),
// so a placeholder inside markdown stays. The browser fetches the drawing
// libraries from a public npm CDN.
std::string Mindmap(std::string_view markdown);

// Serves page to every request, whatever its path or method, on all
// interfaces at port until SIGINT or SIGTERM: kr_net::ServePage, which
// says how it fails.
kr::Error Serve(const std::string& page, const std::string& port);

}  // namespace kr_mindmap
