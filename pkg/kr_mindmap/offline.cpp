/*
 * Turns a page that loads its libraries from a CDN into one that carries them itself. UnpackAssets
 * inflates the packed data into a map from npm path to content, and InlineAssets swaps each CDN
 * address in the page's tags for a data: address made from that map. Files that the tags do not
 * name go into a script that answers the libraries' later requests, fonts go into the style sheets
 * that use them, and licences go into a comment. A file that a tag needs but the map lacks makes
 * the whole conversion fail.
 */
#include "pkg/kr_mindmap/offline.h"

#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "pkg/kr/kr.h"

namespace kr_mindmap {

namespace {

kr::Error unpackError(const std::string& why) { return kr::Error("unpack the mind-map libraries: " + why); }

std::string_view extension(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos ? "" : path.substr(dot);
}

// The charset is part of the type because a data: address has no HTTP header that could state it.
std::string mediaType(std::string_view path) {
  std::string_view ext = extension(path);
  if (ext == ".js") return "text/javascript;charset=utf-8";
  if (ext == ".css") return "text/css;charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// Base64 has no quotes, brackets or line breaks, so the result fits unescaped into an HTML
// attribute, a CSS url() and a JavaScript string.
std::string dataAddress(std::string_view path, std::string_view content) {
  return "data:" + mediaType(path) + ";base64," + Base64(content);
}

// css (the file at path) with every url() that names a file the page
// carries, relative to the style sheet, turned into a data: address. The
// others stay: relative to a data: style sheet they lead nowhere.
std::string withCarriedFonts(std::string_view path, std::string_view css, const Assets& assets) {
  // Keeps the final slash. For a path without one, npos + 1 is 0 and the directory is empty.
  std::string dir(path.substr(0, path.rfind('/') + 1));
  std::string out;
  size_t from = 0;
  for (size_t at = css.find("url(", from); at != std::string_view::npos; at = css.find("url(", from)) {
    size_t start = at + 4;
    size_t end = css.find(')', start);
    // An unclosed url( ends the search; the append after the loop copies the rest unchanged.
    if (end == std::string_view::npos) break;
    std::string_view target = css.substr(start, end - start);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (target.size() >= 2 && (target.front() == '"' || target.front() == '\'') && target.back() == target.front()) {
      target = target.substr(1, target.size() - 2);
    }
    out.append(css.substr(from, start - from));
    auto file = target.find(':') == std::string_view::npos ? assets.find(kr::CleanPath(dir + std::string(target)))
                                                           : assets.end();
    if (file != assets.end()) {
      out += dataAddress(file->first, file->second);
    } else {
      // Copied from css and not from target, so the original quotes stay.
      out.append(css.substr(start, end - start));
    }
    // Resumes at the closing bracket, which the next append copies.
    from = end;
  }
  out.append(css.substr(from));
  return out;
}

kr::Result<std::string> carriedAddress(const std::string& path, const Assets& assets) {
  auto file = assets.find(path);
  if (file == assets.end()) return kr::Error("the mind-map libraries in kr lack " + path);
  // Style sheets get their fonts built in first, since relative addresses stop working once the
  // sheet itself is a data: address.
  if (extension(path) == ".css") return dataAddress(path, withCarriedFonts(path, file->second, assets));
  return dataAddress(path, file->second);
}

// Answers the CDN addresses that the libraries ask for after the page has
// loaded from what the page carries. @CARRIED@ stands for the files the page's
// own tags do not load; those it does are found by their data-npm.
constexpr std::string_view kAnswerScript = R"html(<script>
(function () {
  // The libraries load more files from the CDN as a map needs them (KaTeX
  // for math, Prism and its languages for code): this page carries them,
  // so the addresses they set are answered from here.
  var cdn = @CDN@;
  var carried = {
@CARRIED@  };
  function inPage(path) {
    if (Object.prototype.hasOwnProperty.call(carried, path)) return carried[path];
    var tags = document.querySelectorAll('[data-npm]');
    for (var i = 0; i < tags.length; i++) {
      if (tags[i].getAttribute('data-npm') === path) {
        return tags[i].getAttribute('src') || tags[i].getAttribute('href');
      }
    }
    return null;
  }
  [[HTMLScriptElement, 'src'], [HTMLLinkElement, 'href']].forEach(function (pair) {
    var proto = pair[0].prototype;
    var native = Object.getOwnPropertyDescriptor(proto, pair[1]);
    Object.defineProperty(proto, pair[1], {
      configurable: true,
      enumerable: native.enumerable,
      get: native.get,
      set: function (value) {
        var url = String(value);
        var local = url.indexOf(cdn) === 0 ? inPage(url.slice(cdn.length)) : null;
        if (local && /\/prism-autoloader\.min\.js$/.test(url)) {
          // The autoloader looks for its languages beside its own address,
          // a data: one now: point it at the CDN's folder, answered here.
          this.setAttribute('data-autoloader-path', url.replace(/plugins\/autoloader\/[^/]*$/, 'components/'));
        }
        native.set.call(this, local || url);
      },
    });
  });
})();
</script>
)html";

// text as a JavaScript string literal that cannot end a script element.
std::string scriptString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '<') {
      // With no "<" left, neither "</script" nor "<!--" can appear in the literal, and JavaScript
      // reads \x3c as the same character.
      out += "\\x3c";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Room for the backslash, the x, two hex digits and the NUL: a line break becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "'";
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from does not loop.
  // from must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The licence of every package, as a comment. "--" cannot end it early once
// every pair of dashes in a licence is split by a space.
std::string licenceComment(const Assets& assets) {
  std::string comment = "<!--\nThis page carries these npm packages, each under the licence after its name.\n";
  for (const auto& [path, text] : assets) {
    size_t slash = path.find('/');
    if (path.substr(slash + 1) != "LICENSE") continue;
    // One pass is not enough for an odd run of dashes: "---" first becomes "- --", and a second
    // pass makes it "- - -". Hence the loop until no pair is left.
    std::string licence = text;
    while (licence.find("--") != std::string::npos) replaceAll(licence, "--", "- -");
    comment += "\n" + path.substr(0, slash) + "\n\n" + licence;
    // The line break also keeps a dash at the end of the licence apart from the closing mark.
    if (!licence.ends_with('\n')) comment += '\n';
  }
  return comment + "-->\n";
}

}  // namespace

std::string Base64(std::string_view data) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char so that bytes from 0x80 up do not spread sign bits over their
  // neighbours.
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(data[at])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four groups of six: "Man" becomes "TWFu". The top group
    // needs no mask because nothing lies above it.
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {kDigits[v >> 18], kDigits[v >> 12 & 63], kDigits[v >> 6 & 63], kDigits[v & 63]};
  }
  // One byte left fills two digits, the second padded with zero bits: "M" gives "TQ==". Two bytes
  // fill three: "Ma" gives "TWE=".
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += {kDigits[v >> 18], kDigits[v >> 12 & 63], '=', '='};
  } else if (data.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += {kDigits[v >> 18], kDigits[v >> 12 & 63], kDigits[v >> 6 & 63], '='};
  }
  return out;
}

kr::Result<Assets> UnpackAssets(std::string_view packed) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return unpackError("zlib cannot start");
  // The cast drops const only to suit zlib's field type; inflate reads this buffer and does not
  // write to it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string data;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    // Z_OK means there may be more. When the input runs out before the stream ends, a call makes
    // no progress and returns Z_BUF_ERROR, so the loop stops on short data as well.
    rc = inflate(&z, Z_NO_FLUSH);
    data.append(chunk, sizeof chunk - z.avail_out);
  }
  // Copied into a string before inflateEnd releases the stream, and used only when the stream did
  // not end properly.
  std::string why = rc == Z_BUF_ERROR ? "the data is cut short" : z.msg != nullptr ? z.msg : "zlib error " + std::to_string(rc);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return unpackError(why);

  Assets assets;
  // The data opens with lines of "SIZE PATH" up to an empty line, then the contents follow in the
  // same order with nothing between them. "3 a.js", "2 b.js", an empty line and "abcde" give a.js
  // "abc" and b.js "de".
  std::vector<std::pair<size_t, std::string>> manifest;
  size_t at = 0;
  for (;;) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) return unpackError("the manifest has no end");
    std::string_view line(data.data() + at, end - at);
    at = end + 1;
    if (line.empty()) break;
    size_t size = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), size);
    // The tests run in this order so that rest is read only while it is inside the line. "12", "12
    // " and a size too large for size_t are all refused.
    if (ec != std::errc() || rest == line.data() + line.size() || *rest != ' ' || rest + 1 == line.data() + line.size()) {
      return unpackError("bad manifest line " + kr::Quote(line));
    }
    manifest.emplace_back(size, std::string(rest + 1, line.data() + line.size()));
  }
  for (auto& [size, path] : manifest) {
    // Compared with the bytes that remain, because at + size could overflow for a huge size.
    if (size > data.size() - at) return unpackError(path + " is cut short");
    assets[path] = data.substr(at, size);
    at += size;
  }
  // Leftover bytes mean that the manifest and the contents do not belong together.
  if (at != data.size()) return unpackError(std::to_string(data.size() - at) + " bytes more than the manifest names");
  return assets;
}

kr::Result<std::string> InlineAssets(std::string_view page_template, std::string_view cdn, const Assets& assets) {
  std::string page;
  std::set<std::string, std::less<>> tagged;  // loaded by the page's own tags
  // The opening quote is part of the search, so only quoted values that begin with the CDN prefix
  // are replaced.
  const std::string attribute = "\"" + std::string(cdn);
  size_t from = 0;
  for (size_t at = page_template.find(attribute); at != std::string_view::npos;
       at = page_template.find(attribute, from)) {
    size_t start = at + attribute.size();
    size_t end = page_template.find('"', start);
    std::string path(page_template.substr(start, end - start));
    auto address = carriedAddress(path, assets);
    if (!address.ok()) return address.error();
    page.append(page_template.substr(from, at - from));
    // The path is kept in data-npm, where the answering script looks when a library asks for a
    // file that a tag already loaded.
    page += "\"" + *address + "\" data-npm=\"" + path + "\"";
    tagged.insert(path);
    from = end + 1;
  }
  page.append(page_template.substr(from));

  std::string carried;
  for (const auto& [path, content] : assets) {
    std::string_view ext = extension(path);
    // Files from tags are left out so that the page does not hold them twice. Fonts and licences
    // are skipped here because they reach the page by other ways.
    if (tagged.contains(path) || (ext != ".js" && ext != ".css")) continue;
    auto address = carriedAddress(path, assets);
    if (!address.ok()) return address.error();
    carried += "    " + scriptString(path) + ": " + scriptString(*address) + ",\n";
  }
  std::string answer(kAnswerScript);
  // The numbers are the lengths of the two marks. The file list goes in last, so its text is not
  // searched for a mark.
  answer.replace(answer.find("@CDN@"), 5, scriptString(cdn));
  answer.replace(answer.find("@CARRIED@"), 9, carried);

  size_t firstScript = page.find("<script src=\"data:");
  if (firstScript == std::string::npos) return kr::Error("the page template loads no script from " + std::string(cdn));
  // It has to run before the first library, so that the src and href setters are already replaced
  // when the libraries start to add elements.
  page.insert(firstScript, answer);
  const std::string_view title = "</title>\n";
  size_t afterTitle = page.find(title);
  // Inserted last, so the search for the first script does not run over licence text. Without a
  // title the comment goes to the start of the page.
  page.insert(afterTitle == std::string::npos ? 0 : afterTitle + title.size(), licenceComment(assets));
  return page;
}

}  // namespace kr_mindmap
