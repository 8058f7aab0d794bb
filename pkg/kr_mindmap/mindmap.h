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

// Answers every HTTP request, whatever its path or method, with page
// (status 200, "text/html; charset=utf-8"), listening on all interfaces at
// port, a decimal number. Blocks until SIGINT or SIGTERM arrives, which
// counts as success. Fails when port is not a number in 0..65535, when the
// port cannot be bound (another listener holds it) or when the listener
// breaks down: "listen tcp :8000: bind: Address already in use".
kr::Error Serve(const std::string& page, const std::string& port);

}  // namespace kr_mindmap
