#include "pkg/kr_bundle/kr_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Whether path starts like an executable that go build writes: ELF, Mach-O
// (32 or 64 bits, either byte order) or PE.
bool isExecutable(const std::string& path) {
  auto head = kr::ReadHead(path, 4);
  if (!head.ok()) return false;
  static const std::string_view kMagic[] = {
      "\x7f" "ELF", "\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xcf",
      "\xcf\xfa\xed\xfe", "MZ",
  };
  for (std::string_view magic : kMagic) {
    if (std::string_view(*head).substr(0, magic.size()) == magic) return true;
  }
  return false;
}

// Shows a one-line note on status while go build runs, and takes it away
// again when it ends.
class BuildNote {
 public:
  BuildNote(kr::Printer& out, kr::Printer* status) : status_(status) {
    if (status_ == nullptr) return;
    out.Flush();  // the lines before it come first
    status_->Print(kNote);
    status_->Flush();
  }
  ~BuildNote() {
    if (status_ == nullptr) return;
    status_->Print("\r" + std::string(kNote.size(), ' ') + "\r");
    status_->Flush();
  }
  BuildNote(const BuildNote&) = delete;
  BuildNote& operator=(const BuildNote&) = delete;

 private:
  // Short and fixed, so it fits one terminal line and a carriage return
  // goes back to its start.
  static constexpr std::string_view kNote = "=> go build is running...";
  kr::Printer* status_;
};

}  // namespace

kr::Result<std::string> Program(const std::string& from) {
  if (from.find_first_of("\"`\\\n") != std::string::npos) {
    return kr::Error("can not embed " + kr::Quote(from) +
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

namespace {

// Why from cannot be embedded, or success: go:embed takes a folder named
// by a clean path inside the working folder.
kr::Error checkFolder(const std::string& from) {
  if (from.starts_with("/")) {
    return kr::Error(from + ": an absolute path; name the folder relative to the working folder");
  }
  if (from == ".") return kr::Error(from + ": the working folder itself; name a folder inside it");
  if (from == ".." || from.starts_with("../")) return kr::Error(from + ": outside the working folder");
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return kr::Error(from + ": no such folder", errno);
    return kr::Error::FromErrno("stat", from, errno);
  }
  if (!S_ISDIR(st.st_mode)) return kr::Error(from + ": not a folder", ENOTDIR);
  return kr::Error();
}

}  // namespace

Bundle New(const std::string& from, const std::string& name, const std::string& platform, kr::Printer& out) {
  Bundle b{
      .From = from.empty() ? "dist" : kr::CleanPath(from),
      .Name = name.empty() ? "bee" : name,
      .Platform = platform.empty() ? "darwin" : platform,
  };
  out.Println("___> " + b.Platform);
  return b;
}

std::string Bundle::Executable() const {
  // go build names it after the source file, in the working directory.
  std::string exe = kr::BaseName(Name + ".go");
  exe.resize(exe.size() - 3);
  return Platform == "windows" ? exe + ".exe" : exe;
}

kr::Error Bundle::Run(kr::Printer& out, kr::Printer* status, kr::Printer* messages) const {
  if (From.empty()) return kr::Error("please set bundle from dir");
  out.Println("bundle app:");
  out.Println("=> from: " + From);
  out.Println("=> name: " + Name);
  out.Println("=> platform: " + Platform);

  // go build would read the source's name as one of its flags.
  if (Name.starts_with("-")) {
    return kr::Error("app name " + kr::Quote(Name) + " must not start with \"-\"");
  }
  auto text = Program(From);
  if (!text.ok()) return text.error();
  if (kr::Error err = checkFolder(From)) return err;
  const std::string source = Name + ".go";
  const kr::Error source_exists(source + " already exists; move it away or choose another name");
  if (kr::IsExistNoFollow(source)) return source_exists;
  // go build replaces whatever has the executable's name; only an
  // executable, such as an earlier build left, may go that way.
  const std::string exe = Executable();
  if (kr::IsExistNoFollow(exe) && !isExecutable(exe)) {
    return kr::Error(exe + " already exists and is not an executable; move it away or choose " +
                     "another name");
  }
  if (kr::Error err = kr::WriteNewFile(source, *text, 0644)) {
    return err.code() == EEXIST ? source_exists : err;
  }

  kr::ProcessOptions options;
  options.extra_env = {"CGO_ENABLED=0", "GOOS=" + Platform};
  // What go build says is worth showing only when it fails.
  options.capture_output = true;
  options.forward_stop_signals = true;
  kr::Result<std::string> built = kr::Error();
  kr::ProcessEnd end;
  {
    BuildNote note(out, status);
    built = kr::RunProcess({"go", "build", source}, options, &end);
  }
  if (kr::StopSignal() != 0) {
    // The run is being stopped: the source is ours and of no use to
    // anyone, and left behind it would block the next run.
    ::unlink(source.c_str());
    return kr::Error("interrupted");
  }
  if (!built.ok()) {
    if (messages != nullptr && !end.output.empty()) {
      out.Flush();
      messages->Print(end.output);
      if (end.output.back() != '\n') messages->Print("\n");
      messages->Flush();
    }
    return kr::Error(built.error().message() + "; " + source + " was kept for inspection",
                     built.error().code());
  }

  if (::unlink(source.c_str()) != 0) return kr::Error::FromErrno("remove", source, errno);
  out.Println("=> bundle success: " + Name + "👏");
  return kr::Error();
}

}  // namespace kr_bundle
