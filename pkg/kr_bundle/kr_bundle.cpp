#include "pkg/kr_bundle/kr_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pkg/kr/kr.h"
#include "pkg/kr/process.h"

namespace kr_bundle {

namespace {

constexpr std::string_view kPlaceholder = "__static__";

// The server: serves the embedded directory at "/" on the -port flag.
constexpr std::string_view kTemplate = R"go(package main

import (
	"embed"
	"errors"
	"flag"
	"fmt"
	"io/fs"
	"log"
	"net"
	"net/http"
)

//go:embed __static__
var efs embed.FS

var port = flag.String("port", "8080", "port to listen on")

func main() {
	flag.Parse()
	static, err := fs.Sub(efs, __static__)
	if err != nil {
		panic(err)
	}
	ip, err := getIp()
	if err != nil {
		fmt.Printf("get local ip error: %v\n", err)
	}
	fmt.Printf("rerov-izi start: http://%s:%s\n", ip, *port)
	fmt.Printf("rerov-izi start: http://localhost:%s\n", *port)
	http.Handle("/", http.FileServer(http.FS(static)))
	log.Fatal(http.ListenAndServe("0.0.0.0:"+*port, nil))
}

func getIp() (string, error) {
	addrs, err := net.InterfaceAddrs()
	if err != nil {
		return "", err
	}
	for _, addr := range addrs {
		if ipnet, ok := addr.(*net.IPNet); ok && !ipnet.IP.IsLoopback() && ipnet.IP.To4() != nil {
			return ipnet.IP.String(), nil
		}
	}
	return "", errors.New("can not get ip")
}
)go";

// s as a Go interpreted string literal. Everything outside printable ASCII
// is written as a \x escape, so the generated source stays plain ASCII and
// no byte of a directory name can upset the Go scanner.
std::string goQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

void print(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Like kr::IsExist, but a symbolic link counts by itself: a dangling link
// named NAME.go must not lead the write to a file somewhere else.
bool entryExists(const std::string& path) {
  struct stat st;
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace

kr::Result<std::string> Program(const std::string& from) {
  if (from.find_first_of("\"`\\\n") != std::string::npos) {
    return kr::Error("can not embed " + goQuote(from) +
                     ": a directory name must not hold a quote, backquote, backslash or newline");
  }
  const std::string quoted = goQuote(from);
  std::string text(kTemplate);
  for (size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + quoted.size())) {
    text.replace(at, kPlaceholder.size(), quoted);
  }
  return text;
}

Bundle New(const std::string& from, const std::string& name, const std::string& platform) {
  Bundle b{
      .From = from.empty() ? "dist" : from,
      .Name = name.empty() ? "bee" : name,
      .Platform = platform.empty() ? "darwin" : platform,
  };
  print("___> " + b.Platform);
  return b;
}

kr::Error Bundle::Run() const {
  if (From.empty()) return kr::Error("please set bundle from dir");
  print("bundle app:");
  print("=> from: " + From);
  print("=> name: " + Name);
  print("=> platform: " + Platform);

  auto text = Program(From);
  if (!text.ok()) return text.error();
  const std::string source = Name + ".go";
  if (entryExists(source)) {
    return kr::Error(source + " already exists; move it away or choose another name");
  }
  if (kr::Error err = kr::WriteFileAtomic(source, *text, 0644)) return err;

  kr::ProcessOptions options;
  options.extra_env = {"CGO_ENABLED=0", "GOOS=" + Platform};
  auto built = kr::RunProcess({"go", "build", source}, options);
  if (!built.ok()) return built.error();

  if (::unlink(source.c_str()) != 0) return kr::Error::FromErrno("remove", source, errno);
  print("=> bundle success: " + Name + "👏");
  return kr::Error();
}

}  // namespace kr_bundle
