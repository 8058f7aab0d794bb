/*
 * Builds the HTML page that draws a Markdown outline as a mind map, and serves it over HTTP.
 * Mindmap and OfflineMindmap both go through fill, which puts the markdown into the template
 * element and a readable outline before the end of the body; they differ in the template and in
 * the note above that outline. OfflineTemplate does the costly unpacking once, and its result can
 * be filled again for each new outline. Serve publishes a page before it answers requests; with
 * watch, a second thread publishes a new one when the file's text changes, and the script from
 * WithReload lets open pages notice.
 */
#include "pkg/kr_mindmap/mindmap.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "pkg/kr/kr.h"
#include "pkg/kr_mindmap/offline.h"
#include "pkg/kr_mindmap/outline.h"
#include "pkg/kr_mindmap/packed.h"
#include "pkg/kr_mindmap/watch.h"
#include "pkg/net/net.h"

namespace kr_mindmap {

namespace {

// The rendering script at the end is ours; the libraries before it come from
// the CDN. Every asset the libraries load later on their own (Prism for code
// blocks, KaTeX for math) is taken from the same CDN prefix as the page's
// scripts, so the page also works from a mirror: change the prefix, done.
constexpr std::string_view kTemplate = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta http-equiv="X-UA-Compatible" content="ie=edge">
<title>Markmap</title>
<style>
* {
  margin: 0;
  padding: 0;
}
.markmap > svg {
  display: block;
  width: 100vw;
  height: 100vh;
}
.kr-drawn .kr-outline {
  display: none;
}
.kr-outline {
  padding: 16px 24px;
  font: 16px/1.5 sans-serif;
}
.kr-outline ul {
  padding-left: 24px;
}
.kr-outline-note {
  margin-bottom: 12px;
  color: #555;
}
</style>
<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/markmap-toolbar@0.14.4/dist/style.css">
<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/katex@0.16.0/dist/katex.min.css">
<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/prismjs@1.28.0/themes/prism.css">
</head>
<body>
<div class="markmap">
  <script type="text/template" id="mm">
        <!--markdown-->
  </script>
</div>
<script src="https://cdn.jsdelivr.net/npm/d3@6.7.0/dist/d3.min.js"></script>
<script src="https://cdn.jsdelivr.net/npm/markmap-lib@0.14.4/dist/browser/index.min.js"></script>
<script src="https://cdn.jsdelivr.net/npm/markmap-view@0.14.4/dist/index.min.js"></script>
<script src="https://cdn.jsdelivr.net/npm/markmap-toolbar@0.14.4/dist/index.umd.min.js"></script>
<script>
window.WebFontConfig = {
  custom: {
    families: [
      'KaTeX_AMS', 'KaTeX_Caligraphic:n4,n7', 'KaTeX_Fraktur:n4,n7',
      'KaTeX_Main:n4,n7,i4,i7', 'KaTeX_Math:i4,i7', 'KaTeX_Script',
      'KaTeX_SansSerif:n4,n7,i4', 'KaTeX_Size1', 'KaTeX_Size2', 'KaTeX_Size3',
      'KaTeX_Size4', 'KaTeX_Typewriter',
    ],
  },
  active: function () {
    window.markmap.refreshHook.call();
  },
};
</script>
<script src="https://cdn.jsdelivr.net/npm/webfontloader@1.6.28/webfontloader.js" defer></script>
<script>
(function () {
  var mm = window.markmap;
  // Without the libraries the outline after this script stays in view.
  if (!mm || !mm.Markmap || !mm.Transformer || !mm.Toolbar) return;
  var autoLoader = mm.autoLoader || {};
  var root = document.documentElement;
  if (!autoLoader.manual) root.classList.add('kr-drawn');

  var style = document.createElement('style');
  style.textContent = mm.globalCSS;
  document.body.insertBefore(style, document.body.firstChild);
  if (autoLoader.onReady) autoLoader.onReady();

  // The plug-ins name their assets on a CDN of their own; use ours.
  var lib = document.querySelector('script[src*="/markmap-lib@"]');
  var prefix = lib ? lib.src.slice(0, lib.src.lastIndexOf('/markmap-lib@') + 1) : '';
  function localize(items) {
    (items || []).forEach(function (item) {
      var data = item.data || {};
      ['src', 'href'].forEach(function (key) {
        if (prefix && typeof data[key] === 'string') {
          data[key] = data[key].replace(/^(https?:)?\/\/[^/]+\/npm\//, prefix);
        }
      });
    });
  }
  function localizePlugins(transformer) {
    transformer.plugins.forEach(function (plugin) {
      var config = plugin.config || {};
      var assets = transformer.assetsMap[plugin.name] || {};
      [config.preloadScripts, config.scripts, config.styles, assets.scripts, assets.styles]
        .forEach(localize);
    });
  }

  var enabled = {};
  function enableFeatures(transformer, features) {
    var fresh = {};
    Object.keys(features).forEach(function (name) {
      if (features[name] && !enabled[name]) fresh[name] = enabled[name] = true;
    });
    var assets = transformer.getUsedAssets(fresh);
    if (assets.styles) mm.loadCSS(assets.styles);
    if (assets.scripts) mm.loadJS(assets.scripts);
  }

  function textOf(el) {
    var lines = el.textContent.split('\n');
    var indent = Infinity;
    lines.forEach(function (line) {
      if (line.trim()) indent = Math.min(indent, line.match(/^\s*/)[0].length);
    });
    return lines.map(function (line) { return line.slice(indent); }).join('\n').trim();
  }

  function render(el) {
    var text = textOf(el);
    var transformer = new mm.Transformer(autoLoader.transformPlugins);
    localizePlugins(transformer);
    el.innerHTML = '<svg></svg>';
    var view = mm.Markmap.create(el.firstChild, { embedGlobalCSS: false });
    function update() {
      var result = transformer.transform(text);
      enableFeatures(transformer, result.features);
      var matter = result.frontmatter || {};
      var options = mm.deriveOptions(matter.markmap);
      // Setting options replaces them all: keep the global CSS out.
      options.embedGlobalCSS = false;
      view.setData(result.root, options);
      view.fit();
    }
    update();
    var toolbar = mm.Toolbar.create(view);
    toolbar.style.position = 'absolute';
    toolbar.style.bottom = '20px';
    toolbar.style.right = '20px';
    document.body.appendChild(toolbar);
    transformer.hooks.retransform.tap(update);
  }

  function renderAll() {
    try {
      document.querySelectorAll('.markmap').forEach(render);
    } catch (e) {
      root.classList.remove('kr-drawn');
      throw e;
    }
    var outline = document.getElementById('kr-outline');
    if (outline) outline.parentNode.removeChild(outline);
    root.classList.remove('kr-drawn');
    if (!root.classList.length) root.removeAttribute('class');
  }
  if (!autoLoader.manual) {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', renderAll);
    } else {
      renderAll();
    }
  }
})();
</script>
</body>
</html>
)html";

// Whether text holds, in any case, a sequence that would end the page's
// template element early ("</script") or put the HTML parser into the mode
// where a later "<script" swallows the rest of the page ("<!--").
bool breaksTemplate(std::string_view text) {
  // The search goes on one character after each "<", so in "<<!--" the second "<" is still tested.
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    if (rest.starts_with("!--")) return true;
    // Seven characters are the slash and the six letters of "script"; a shorter tail cannot match
    // and must not be indexed.
    if (rest.size() >= 7 && rest[0] == '/') {
      std::string word(rest.substr(1, 6));
      // The cast to unsigned char matters: std::tolower is undefined for the negative values that
      // bytes of UTF-8 text can have as plain char.
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (word == "script") return true;
    }
  }
  return false;
}

// A backslash after every "<" that starts "</script", "<!--" or "<\", so
// that the two dangerous sequences cannot occur and the change is undone
// by removing the backslash after each "<".
std::string escapeTemplate(std::string_view text) {
  std::string out;
  // The extra 1/64 is spare room for backslashes. It is only a capacity, and the string still
  // grows if more are needed.
  out.reserve(text.size() + text.size() / 64);
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] != '<') continue;
    std::string_view rest = text.substr(i + 1);
    // Eight characters are the length of "</script", the longer of the two sequences, so the
    // window is just wide enough to see it. "</SCRIPT >" becomes "<\/SCRIPT >". A "<\" already in
    // the text gets a second backslash, so "<\/script" turns into "<\\/script" and removing one
    // backslash gives the original back.
    if (rest.starts_with("\\") || breaksTemplate(text.substr(i, 8))) out += '\\';
  }
  return out;
}

// Undoes escapeTemplate in the browser, before the rendering script reads
// the outline; it is in the page only when something was escaped.
constexpr std::string_view kUnescapeScript = R"html(<script>
(function () {
  var mm = document.getElementById('mm');
  mm.textContent = mm.textContent.replace(/<\\/g, '<');
})();
</script>
)html";

// The outline itself, after the scripts: shown when they cannot draw it,
// and taken out of the page when they do.
std::string fallback(std::string_view markdown, std::string_view note) {
  // The note goes in as HTML, not as text, so it may hold tags such as <code> and must already be
  // valid markup. The class is what the page's style hides while the map is being drawn, and the
  // id is how the rendering script finds the block to remove it.
  return "<div class=\"kr-outline\" id=\"kr-outline\">\n<p class=\"kr-outline-note\">" + std::string(note) +
         "</p>\n" + OutlineHTML(markdown) + "</div>\n";
}

// InlineAssets finds the addresses in kTemplate by this prefix, so it has to stay equal to the one
// written there, final slash included. A mirror needs both changed, and the address in kCDNNote
// too.
constexpr std::string_view kCDN = "https://cdn.jsdelivr.net/npm/";

constexpr std::string_view kCDNNote =
    "The mind map is drawn by scripts from https://cdn.jsdelivr.net/npm/, which did not load: here is its "
    "outline. <code>kr mindmap --offline FILE</code> writes a page that needs no network.";

constexpr std::string_view kOfflineNote =
    "The mind map is drawn by the scripts in this page, which did not run: here is its outline.";

// page_template with markdown in its template element and the fallback
// before the end of the body.
std::string fill(std::string_view page_template, std::string_view markdown, std::string_view note) {
  // Works on a copy, so one template can serve for many outlines.
  std::string page(page_template);
  // The fallback first: it comes after the placeholder, whose place stays.
  size_t body = page.rfind("</body>");
  // The last "</body>" is the one that closes the page; without one the outline goes at the very
  // end.
  page.insert(body == std::string::npos ? page.size() : body, fallback(markdown, note));
  // The search starts at the template element's own tag, so the same text earlier in the page is
  // passed over. If the tag is not found, the start is npos and this find gives npos too: the page
  // then goes out with the outline but without a map source.
  size_t at = page.find(kPlaceholder, page.find("id=\"mm\">"));
  if (at == std::string::npos) return page;
  // Most outlines need no change and go in byte for byte, with no unescaping script in the page.
  if (!breaksTemplate(markdown)) {
    page.replace(at, kPlaceholder.size(), markdown);
    return page;
  }
  const std::string_view divEnd = "</div>\n";
  // The end of the div is looked up while the placeholder is still there, because the markdown may
  // hold a "</div>" of its own.
  size_t after = page.find(divEnd, at) + divEnd.size();
  // The later position is changed first, so that the index of the placeholder stays valid for the
  // replace below. Placed right after the div, the script runs before the libraries and the
  // rendering script.
  page.insert(after, kUnescapeScript);
  page.replace(at, kPlaceholder.size(), escapeTemplate(markdown));
  return page;
}

}  // namespace

std::string Mindmap(std::string_view markdown) { return fill(kTemplate, markdown, kCDNNote); }

kr::Result<std::string> OfflineTemplate() {
  // A size of zero marks a build without the packed libraries.
  if (packed::kSize == 0) {
    return kr::Error(
        "--offline: this kr was built without the mind-map libraries that it puts into the page "
        "(CMake option KR_MINDMAP_OFFLINE)");
  }
  auto assets = UnpackAssets(std::string_view(reinterpret_cast<const char*>(packed::kData), packed::kSize));
  if (!assets.ok()) return assets.error();
  // The placeholder is still in the result, which is what lets OfflineMindmap fill it.
  return InlineAssets(kTemplate, kCDN, *assets);
}

std::string OfflineMindmap(std::string_view markdown, std::string_view offline_template) {
  return fill(offline_template, markdown, kOfflineNote);
}

std::string PageVersion(std::string_view page) {
  // FNV-1a: the same page gives the same name in every run.
  uint64_t hash = 14695981039346656037ull;
  // Bytes are read as unsigned char, so those above 0x7f are not sign-extended before the XOR. The
  // product wraps modulo 2^64, which the hash relies on.
  for (unsigned char c : page) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits and the closing NUL. The zero padding keeps the name at sixteen characters
  // for small hashes too.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string WithReload(std::string page, std::string_view version) {
  // The version goes unescaped into a JavaScript string and a query, so it must hold no quotes or
  // URL specials; PageVersion's hex digits meet that. The answer "reload" reloads the page, an
  // empty one asks again at once, and other text waits five seconds. A failed request is tried
  // again after one second, so an open page outlives a restart of the server.
  std::string script = R"html(<script>
(function poll() {
  fetch(')html" + std::string(kReloadPath) + "?v=" + std::string(version) + R"html(', { cache: 'no-store' })
    .then(function (r) { return r.text(); })
    .then(function (t) {
      if (t === 'reload') location.reload();
      else setTimeout(poll, t ? 5000 : 0);
    }, function () { setTimeout(poll, 1000); });
})();
</script>
)html";
  size_t body = page.rfind("</body>");
  page.insert(body == std::string::npos ? page.size() : body, script);
  return page;
}

kr::Error Serve(const ServeOptions& options, const std::function<void(int port)>& listening) {
  // An empty reload path is passed when nothing is watched, since those pages carry no script that
  // would ask for it.
  auto server = net::ListenPage(options.port, options.watch ? std::string(kReloadPath) : std::string());
  if (!server.ok()) return server.error();
  net::PageServer& page_server = **server;
  // Called once on this thread before the rebuild thread exists and from then on only by that
  // thread, so two calls do not overlap.
  auto publish = [&](std::string_view markdown) {
    std::string page =
        options.offline_template.empty() ? Mindmap(markdown) : OfflineMindmap(markdown, options.offline_template);
    // The name is taken before the reload script goes in: the script contains the name, so it
    // cannot be part of what is hashed.
    std::string version = PageVersion(page);
    if (options.watch) page = WithReload(std::move(page), version);
    page_server.SetPage(std::move(page), version);
  };
  // Done before Serve, so the first request already finds a page.
  publish(options.markdown);
  if (!options.watch) {
    listening(page_server.Port());
    return page_server.Serve();
  }

  // The watch is set up before listening is called, so a file that cannot be watched ends in an
  // error without a port having been announced.
  auto watcher = WatchFile(options.markdown_path, WatchMethod::kNative);
  if (!watcher.ok()) return watcher.error();
  listening(page_server.Port());
  // Started after ListenPage, so it has the stop signals blocked.
  std::thread rebuild([&] {
    // Holds the text of the page now published, beginning with the one published above.
    std::string last = options.markdown;
    while ((*watcher)->Wait()) {
      auto markdown = kr::ReadFile(options.markdown_path);
      // A failed read, as when an editor is just replacing the file, keeps the page and leaves
      // last alone, so the next change is still compared with what is published. Equal text is
      // skipped, so saving without edits rebuilds nothing.
      if (!markdown.ok() || *markdown == last) continue;
      last = std::move(*markdown);
      publish(last);
    }
  });
  // Blocks until the server ends. Its result is kept while the thread is wound up, so that an
  // error is not lost.
  kr::Error err = page_server.Serve();
  (*watcher)->Stop();
  // The thread uses locals of this function by reference, so it must finish before they go out of
  // scope; destroying a thread that is still joinable would also end the program.
  rebuild.join();
  return err;
}

}  // namespace kr_mindmap
