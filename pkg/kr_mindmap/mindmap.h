#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace kr_mindmap {

// The placeholder of the page template that Mindmap fills.
inline constexpr std::string_view kPlaceholder = "<!--markdown-->";

// The path a served page asks, with --watch, whether it is still current.
inline constexpr std::string_view kReloadPath = "/.kr/reload";

// The page that draws markdown as a mind map in the browser: the template
// with its first placeholder replaced by markdown, so a placeholder inside
// markdown stays. The markdown goes in as it is unless it holds "</script"
// or "<!--" (in any case), which would break the page: then a backslash
// follows every "<" that starts one of those or "<\", and a small script
// after the template element takes them out again before the map is drawn.
// The browser fetches the drawing libraries from a public npm CDN. Before
// the end of the body, the outline as nested lists (OutlineHTML) and a line
// on how to write a page that needs no network stay in view when the
// libraries do not load; the drawing takes them out.
std::string Mindmap(std::string_view markdown);

// The template of pages that carry every library, style sheet and font that
// Mindmap's page loads (see InlineAssets), made from the libraries packed
// into kr at build time. Fails when this kr was built without them, or when
// they do not unpack.
kr::Result<std::string> OfflineTemplate();

// Mindmap's page made from offline_template (OfflineTemplate): it draws the
// same map without the network, from a file or served.
std::string OfflineMindmap(std::string_view markdown, std::string_view offline_template);

// A short name for page's content, the same in every run.
std::string PageVersion(std::string_view page);

// page with a script before its end that waits on kReloadPath (see
// net::ListenPage) and reloads the page once the server's page is no
// longer version.
std::string WithReload(std::string page, std::string_view version);

struct ServeOptions {
  std::string port;           // as given: "8000", "0"
  std::string markdown_path;  // the outline, read again on changes with watch
  std::string markdown;       // its content, already read
  bool watch = false;         // rebuild the page when the file changes; open pages reload
  std::string offline_template;  // when set, pages are OfflineMindmap's made from it
};

// Serves the page of options.markdown to every request, whatever its path
// or method, on all interfaces at the port until SIGINT or SIGTERM, calling
// listening with the port once it is bound (and before any request is
// answered). With watch, the file at markdown_path (the name, whatever file
// it comes to be) is read again through kr::ReadFile whenever it changes; a
// read that fails keeps the last page. Fails as net::ListenPage does,
// or when the file cannot be watched.
kr::Error Serve(const ServeOptions& options, const std::function<void(int port)>& listening);

}  // namespace kr_mindmap
