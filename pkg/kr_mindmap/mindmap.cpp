#include "pkg/kr_mindmap/mindmap.h"

#include "pkg/kr_net/net.h"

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
  var autoLoader = mm.autoLoader || {};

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
    document.querySelectorAll('.markmap').forEach(render);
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

}  // namespace

std::string Mindmap(std::string_view markdown) {
  std::string page(kTemplate);
  size_t at = page.find(kPlaceholder);
  if (at != std::string::npos) page.replace(at, kPlaceholder.size(), markdown);
  return page;
}

kr::Error Serve(const std::string& page, const std::string& port) { return kr_net::ServePage(page, port); }

}  // namespace kr_mindmap
