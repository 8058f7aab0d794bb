#include "pkg/kr_todo/kr_todo.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>

#include "pkg/kr/kr.h"
#include "pkg/kr/ordered_pool.h"
#include "pkg/kr_todo/list.h"
#include "pkg/kr_todo/read.h"
#include "pkg/kr_todo/scan.h"

namespace kr_todo {

namespace {

// The filter's upper-case form. Besides ASCII, the two lower-case letters
// whose upper case is an ASCII letter of a marker name count: "ı" and "ſ".
std::string upperForm(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (s.compare(i, 2, "\xc4\xb1") == 0) {
      out += 'I';
      i++;
    } else if (s.compare(i, 2, "\xc5\xbf") == 0) {
      out += 'S';
      i++;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

RE2::Options compileOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// Whether the scanner finds exactly what re finds for marker name: the
// pattern is the marker pattern and the options those of Compile.
bool scannable(const std::string& name, const RE2& re) {
  if (!ScannableName(name) || re.pattern() != MarkerPattern(name)) return false;
  const RE2::Options& o = re.options();
  const RE2::Options want = compileOptions();
  return o.encoding() == want.encoding() && o.posix_syntax() == want.posix_syntax() &&
         o.longest_match() == want.longest_match() && o.literal() == want.literal() &&
         o.never_nl() == want.never_nl() && o.dot_nl() == want.dot_nl() &&
         o.never_capture() == want.never_capture() && o.case_sensitive() == want.case_sensitive() &&
         o.perl_classes() == want.perl_classes() && o.word_boundary() == want.word_boundary() &&
         o.one_line() == want.one_line();
}

// The markers one search looks for, decided once per search.
struct ActiveTag {
  Tag* tag;
  std::string shown;  // the highlighted name and a space: how each finding starts
  bool fast;
  int title_group;  // for the others: the index of the "Title" group, or -1
};

struct Plan {
  std::vector<ActiveTag> tags;  // a finding's slot indexes this
  MarkerScanner scanner;        // for the fast ones
  bool any_slow = false;
};

Plan makePlan(std::map<std::string, Tag>& tags, const std::string& filter, bool color) {
  std::vector<ActiveTag> active_tags;
  std::vector<Marker> markers;
  bool any_slow = false;
  const std::string wanted = upperForm(filter);
  for (auto& [name, tag] : tags) {
    if (!filter.empty() && wanted != name) continue;
    if (tag.Tag == nullptr) continue;
    ActiveTag active{&tag, Highlight(name, tag.Color, color) + " ", scannable(name, *tag.Tag), -1};
    if (active.fast) {
      markers.push_back(Marker{name, static_cast<int>(active_tags.size())});
    } else {
      const auto& groups = tag.Tag->NamedCapturingGroups();
      auto it = groups.find("Title");
      if (it != groups.end()) active.title_group = it->second;
      any_slow = true;
    }
    active_tags.push_back(active);
  }
  return Plan{std::move(active_tags), MarkerScanner(std::move(markers)), any_slow};
}

struct Finding {
  int slot;
  Item item;
};

std::string currentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

// Whether path is relative and has no empty, "." or ".." element, as the
// walk of "." makes them: joining it to a clean directory needs no cleaning.
bool plainRelative(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::string absolute(const std::string& cwd, const std::string& file) {
  if (!file.empty() && file[0] == '/') return kr::CleanPath(file);
  if (cwd.empty()) return "";
  if (plainRelative(file)) return cwd == "/" ? cwd + file : cwd + "/" + file;
  return kr::JoinPath(cwd, file);
}

// Searches the pieces of files: one per worker, keeping its buffers.
class Searcher {
 public:
  Searcher(const Plan& plan, const std::string& cwd, ScanImpl scan, bool show_controls)
      : plan_(plan), cwd_(cwd), scan_(scan), show_controls_(show_controls) {}

  // Appends to *found the findings of piece, the part of file that starts
  // at line *line, in line order per marker, and moves *line past it.
  // *abs caches the file's location, made at its first finding.
  void Piece(const kr_todo::Piece& piece, const std::string& file, size_t* line, std::string* abs,
             std::vector<Finding>* found) {
    const std::string_view text = piece.text;
    hits_.clear();
    plan_.scanner.Scan(text, &hits_, scan_);
    if (plan_.any_slow) matchLines(text);
    const size_t first = *line;
    if (!piece.last) *line += CountLines(text, scan_);
    if (hits_.empty()) return;
    if (abs->empty()) {
      *abs = absolute(cwd_, file);
      if (show_controls_) *abs = Visible(*abs);
    }
    found->reserve(found->size() + hits_.size());
    for (const Hit& h : hits_) {
      const ActiveTag& t = plan_.tags[h.slot];
      char number[24];
      int digits = std::snprintf(number, sizeof number, ":%zu", h.line + first - 1);
      Item item;
      item.F.reserve(abs->size() + static_cast<size_t>(digits));
      item.F.append(*abs).append(number, static_cast<size_t>(digits));
      item.T.reserve(t.shown.size() + h.title.size());
      item.T.append(t.shown);
      if (show_controls_) {
        item.T.append(Visible(h.title));
      } else {
        item.T.append(h.title);
      }
      found->push_back(Finding{h.slot, std::move(item)});
    }
  }

 private:
  // The markers the scanner does not decide, matched line by line.
  void matchLines(std::string_view text) {
    std::vector<re2::StringPiece>& groups = groups_;
    size_t line = 1;
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\n', start);
      std::string_view body = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      for (size_t slot = 0; slot < plan_.tags.size(); slot++) {
        const ActiveTag& t = plan_.tags[slot];
        if (t.fast) continue;
        const int ngroups = std::max(t.title_group, 0) + 1;
        groups.assign(ngroups, re2::StringPiece());
        if (!t.tag->Tag->Match(re2::StringPiece(body.data(), body.size()), 0, body.size(), RE2::UNANCHORED,
                               groups.data(), ngroups)) {
          continue;
        }
        std::string_view title;
        if (t.title_group >= 0) title = std::string_view(groups[t.title_group].data(), groups[t.title_group].size());
        hits_.push_back(Hit{static_cast<int>(slot), line, title});
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
      line++;
    }
  }

  const Plan& plan_;
  const std::string& cwd_;
  const ScanImpl scan_;
  const bool show_controls_;
  std::vector<Hit> hits_;
  std::vector<re2::StringPiece> groups_;
};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The extension rule: from the last "." of the base name, or nothing.
std::string_view extension(std::string_view base) {
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// What a file found in a directory is to the reader.
Seen seenOf(mode_t mode) {
  if (S_ISREG(mode)) return Seen::kRegular;
  if (S_ISLNK(mode)) return Seen::kOther;
  return Seen::kSpecial;
}

// Receives each file of the walk: its path, and what the walk saw there.
using Sink = std::function<void(const std::string& path, Seen seen)>;

// Walks a tree depth first, each directory's entries sorted bytewise, with
// a stack of its own rather than the call stack, and opens each directory
// from its parent: no depth is too deep, and no path too long. A directory
// keeps its descriptor only while it has subdirectories left to open, and
// at most kMaxOpen do, so a deep tree needs few descriptors; one that had
// to give its up opens again from its path, or name by name from the root
// when the path is too long.
class Walker {
 public:
  Walker(const Todo& todo, bool getdents, const Sink& sink) : todo_(todo), getdents_(getdents), sink_(sink) {}
  ~Walker() {
    for (size_t i = 0; i < depth_; i++) closeFrame(&stack_[i]);
  }

  // The walk of glob from dir.
  kr::Error Run(const std::string& dir) {
    struct stat st;
    const std::string clean = kr::CleanPath(dir);
    const std::string base = kr::BaseName(clean);
    if (::lstat(dir.c_str(), &st) != 0) return kr::Error::FromErrno("lstat", dir, errno);
    if (!S_ISDIR(st.st_mode)) {
      collect(dir, base, seenOf(st.st_mode));
      return kr::Error();
    }
    if (contains(todo_.ExcludeDirs, base)) return kr::Error();
    root_ = dir;
    prefix_ = clean == "." ? "" : clean == "/" ? "/" : clean + "/";
    root_len_ = prefix_.size();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return kr::Error::FromErrno("open", dir, errno);
    if (auto err = push(fd, dir, 0)) return err;
    while (depth_ > 0) {
      Frame& f = stack_[depth_ - 1];
      if (f.next == f.entries.size()) {
        prefix_.resize(f.keep);
        pop();
        continue;
      }
      const Entry& e = f.entries[f.next++];
      const std::string_view name = std::string_view(f.names).substr(e.offset, e.size);
      if (!e.dir) {
        const size_t keep = prefix_.size();
        prefix_.append(name);
        collect(prefix_, name, e.seen);
        prefix_.resize(keep);
        continue;
      }
      if (auto err = descend(depth_ - 1, name)) return err;
    }
    return kr::Error();
  }

 private:
  static constexpr size_t kMaxOpen = 64;

  struct Entry {
    uint32_t offset, size;  // the name, in the frame's names
    bool dir;
    Seen seen;  // of a file
  };
  struct Frame {
    int fd = -1;  // -1: closed, or given up
    std::string names;
    std::vector<Entry> entries;
    size_t next = 0;       // the entry to go on with
    size_t dirs_left = 0;  // subdirectories not yet opened
    size_t own = 0;        // the length of prefix_ that names this directory, with its "/"
    size_t keep = 0;       // the length of prefix_ to go back to once it is done
  };

  // Hands path to the sink once for each element of IncludeFiles equal to
  // its extension.
  void collect(const std::string& path, std::string_view base, Seen seen) {
    std::string_view ext = extension(base);
    for (const std::string& include : todo_.IncludeFiles) {
      if (include == ext) sink_(path, seen);
    }
  }

  // Opens subdirectory name of frame i and pushes it. shown names it in an
  // error. A frame with nothing left but this subdirectory makes way for it.
  kr::Error descend(size_t i, std::string_view name) {
    const std::string shown = prefix_ + std::string(name);
    if (stack_[i].fd < 0) {
      if (auto err = reopen(i)) return err;
    }
    Frame& f = stack_[i];
    int fd = ::openat(f.fd, shown.c_str() + prefix_.size(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return kr::Error::FromErrno("open", shown, errno);
    if (--f.dirs_left == 0) closeFrame(&f);
    size_t keep = prefix_.size();
    if (f.next == f.entries.size() && i + 1 == depth_) {
      keep = f.keep;
      pop();
    }
    prefix_.append(name).push_back('/');
    return push(fd, shown, keep);
  }

  // Lists the directory open as fd and pushes its frame; the frame owns fd.
  kr::Error push(int fd, const std::string& shown, size_t keep) {
    if (depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.fd = fd;
    f.names.clear();
    f.entries.clear();
    f.next = 0;
    f.dirs_left = 0;
    f.own = prefix_.size();
    f.keep = keep;
    open_++;
    if (auto err = list(&f, shown)) return err;
    if (f.dirs_left == 0) closeFrame(&f);
    if (open_ > kMaxOpen) giveUpOne();
    return kr::Error();
  }

  void pop() {
    closeFrame(&stack_[depth_ - 1]);
    depth_--;
  }

  void closeFrame(Frame* f) {
    if (f->fd < 0) return;
    ::close(f->fd);
    f->fd = -1;
    open_--;
  }

  // Closes the descriptor of the outermost frame that holds one.
  void giveUpOne() {
    for (size_t i = 0; i + 1 < depth_; i++) {
      if (stack_[i].fd >= 0) return closeFrame(&stack_[i]);
    }
  }

  // Opens frame i's directory again: by its path, or name by name from the
  // nearest open directory above it (or the root) when the path is too long.
  kr::Error reopen(size_t i) {
    Frame& f = stack_[i];
    const std::string path = f.own == 0 ? root_ : prefix_.substr(0, f.own);
    int fd = -1;
    if (path.size() < PATH_MAX) {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return kr::Error::FromErrno("open", path, errno);
    } else {
      size_t done = root_len_;
      int from = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (size_t j = i; j-- > 0;) {
        if (stack_[j].fd >= 0) {
          ::close(from);
          from = ::dup(stack_[j].fd);
          done = stack_[j].own;
          break;
        }
      }
      while (from >= 0 && done < f.own) {
        size_t end = prefix_.find('/', done);
        const std::string name = prefix_.substr(done, end - done);
        int next = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(from);
        from = next;
        done = end + 1;
      }
      if (from < 0) return kr::Error::FromErrno("open", path, errno);
      fd = from;
    }
    f.fd = fd;
    open_++;
    if (open_ > kMaxOpen) giveUpOne();
    return kr::Error();
  }

  // Reads the entries of f's directory that the walk goes on with
  // (directories not excluded, files of an included extension), sorted.
  // The entries report their own types, so none costs a stat unless the
  // file system leaves the type unknown.
  kr::Error list(Frame* f, const std::string& shown) {
    auto add = [&](const char* name_z, unsigned char type) -> kr::Error {
      std::string_view name = name_z;
      if (name == "." || name == "..") return kr::Error();
      bool dir = type == DT_DIR;
      Seen seen = type == DT_REG ? Seen::kRegular : type == DT_LNK ? Seen::kOther : Seen::kSpecial;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(f->fd, name_z, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return kr::Error::FromErrno("lstat", prefix_ + std::string(name), errno);
        }
        dir = S_ISDIR(st.st_mode);
        seen = seenOf(st.st_mode);
      }
      if (dir ? contains(todo_.ExcludeDirs, name) : !contains(todo_.IncludeFiles, extension(name))) {
        return kr::Error();
      }
      f->entries.push_back(Entry{static_cast<uint32_t>(f->names.size()), static_cast<uint32_t>(name.size()), dir, seen});
      f->names += name;
      f->dirs_left += dir;
      return kr::Error();
    };
    kr::Error add_err;
    auto take = [&](const char* name, unsigned char type) { return !(add_err = add(name, type)); };
    // The batch read where the system has one; readdir otherwise.
    int err = getdents_ ? ListInBatches(f->fd, batchBuffer(), kListBuffer, take) : ENOSYS;
    if (err == ENOSYS) {
      err = 0;
      // readdir through a descriptor of its own: the frame keeps fd.
      int dup = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
      DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
      if (d == nullptr) {
        err = errno;
        if (dup >= 0) ::close(dup);
      }
      while (d != nullptr) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
          err = errno;
          break;
        }
        if (!take(e->d_name, e->d_type)) break;
      }
      if (d != nullptr) ::closedir(d);
    }
    if (add_err) return add_err;
    if (err != 0) return kr::Error::FromErrno("read", shown, err);
    std::string_view names = f->names;
    std::sort(f->entries.begin(), f->entries.end(), [names](const Entry& a, const Entry& b) {
      return names.substr(a.offset, a.size) < names.substr(b.offset, b.size);
    });
    return kr::Error();
  }

  char* batchBuffer() {
    if (buf_ == nullptr) buf_.reset(new char[kListBuffer]);
    return buf_.get();
  }

  static constexpr size_t kListBuffer = 32 * 1024;

  const Todo& todo_;
  const bool getdents_;
  const Sink& sink_;
  std::string root_;     // the directory walked, as given
  size_t root_len_ = 0;  // the length of prefix_ that names it
  std::string prefix_;   // the current directory's path and "/" ("" for ".")
  std::vector<Frame> stack_;  // stack_[0..depth_) are in use; the rest keep their buffers
  size_t depth_ = 0;
  size_t open_ = 0;  // frames holding a descriptor
  std::unique_ptr<char[]> buf_;
};

}  // namespace

std::string Highlight(const std::string& name, const std::vector<int>& codes, bool color) {
  if (!color) return name;
  std::string out = "\x1b[";
  for (size_t i = 0; i < codes.size(); i++) {
    if (i > 0) out += ';';
    out += std::to_string(codes[i]);
  }
  return out + "m" + name + "\x1b[0m";
}

std::string Shown(std::string_view text, bool terminal) {
  return terminal ? Visible(text) : std::string(text);
}

std::string Visible(std::string_view text) {
  auto shown = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c < 0x80; };
  auto clean = [&] {
    for (unsigned char c : text) {
      if (!shown(c) && c != '\t') return false;
    }
    return true;
  };
  if (clean()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  auto escape = [&out](unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out.append("\\x").push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (shown(c) || c == '\t') {
        out.push_back(static_cast<char>(c));
      } else {
        escape(c);
      }
      i++;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (len > n - i) len = 0;
    for (size_t k = 1; k < len; k++) {
      const unsigned char b = s[i + k];
      bool ok = b >= 0x80 && b <= 0xbf;
      if (k == 1) {
        if (c == 0xe0) ok = b >= 0xa0 && b <= 0xbf;
        if (c == 0xed) ok = b >= 0x80 && b <= 0x9f;
        if (c == 0xf0) ok = b >= 0x90 && b <= 0xbf;
        if (c == 0xf4) ok = b >= 0x80 && b <= 0x8f;
      }
      if (!ok) len = 0;
    }
    if (len == 0) {
      // A stray byte: kept, unless a terminal could read it as a control.
      if (c <= 0x9f) {
        escape(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      i++;
    } else if (c == 0xc2 && s[i + 1] <= 0x9f) {
      escape(c);  // U+0080..U+009F
      escape(s[i + 1]);
      i += 2;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string MarkerPattern(const std::string& marker) {
  return "(?m)^\\s*\\/\\/\\s*" + marker + "\\s*:\\s*(?P<Title>.*)$";
}

kr::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, compileOptions());
  if (!re->ok()) return kr::Error("error parsing regexp: " + re->error());
  return std::shared_ptr<const re2::RE2>(re);
}

Todo New(std::map<std::string, Tag> tags, kr::Printer& out, kr::Printer* err) {
  return Todo{
      .IncludeFiles = {".go", ".js", ".ts"},
      .ExcludeDirs = {"node_modules", "venv"},
      .Tags = std::move(tags),
      .Out = &out,
      .Err = err,
  };
}

// An error line, on Err (or Out), shown as a terminal takes it; what is
// pending on Out goes first so that a shared terminal keeps the order.
void Todo::report(const std::string& line) {
  kr::Printer& to = Err != nullptr ? *Err : *Out;
  if (&to != Out) Out->Flush();
  to.Print(Shown(line, to.terminal()) + "\n");
  to.Flush();
}

kr::Result<std::vector<std::string>> Todo::glob(const std::string& dir) {
  std::vector<std::string> files;
  Sink sink = [&files](const std::string& path, Seen) { files.push_back(path); };
  kr::Error err = Walker(*this, Tune.getdents, sink).Run(dir);
  if (err) {
    report("error: " + err.message());
    return err;
  }
  return files;
}

kr::Error Todo::SearchFile(const std::string& file, const std::string& filter) {
  FileReader reader(ReadImpl::kPlain, Tune.buffer);
  const FileToRead one{&file, Seen::kOther};
  const Plan plan = makePlan(Tags, filter, Out->color());
  const std::string cwd = currentDir();
  Searcher searcher(plan, cwd, Tune.scan, Out->terminal());
  kr::Error err;
  std::vector<Finding> found;
  size_t line = 1;
  std::string abs;
  reader.Read(&one, 1, [&](size_t, const kr::Result<Piece>& piece) {
    if (piece.ok()) {
      searcher.Piece(*piece, file, &line, &abs, &found);
    } else {
      err = piece.error();
    }
  });
  if (err) return err;
  std::lock_guard<std::mutex> lock(mu);
  for (Finding& f : found) plan.tags[f.slot].tag->Contains.push_back(std::move(f.item));
  return kr::Error();
}

kr::Result<int> Todo::SearchDir(const std::string& dir, const std::string& filter) {
  const Plan plan = makePlan(Tags, filter, Out->color());
  const std::string cwd = currentDir();
  const Tuning tune = Tune;
  const bool show_controls = Out->terminal();

  // The walk runs in this thread while the workers search the files it has
  // found so far; the pool hands their outcomes back in walk order. Those
  // with something to say wait in `pending` until the walk has succeeded: a
  // failed walk commits nothing, as if no file had been searched.
  struct File {
    std::string path;
    Seen seen = Seen::kOther;
  };
  struct Outcome {
    std::vector<Finding> found;
    kr::Error err;
  };
  struct Pending {
    std::string path;  // for the report of err
    Outcome outcome;
  };
  std::vector<Pending> pending;  // touched by release only, whose calls never overlap
  using Pool = kr::OrderedPool<File, Outcome>;
  auto make_work = [&]() -> Pool::Work {
    auto reader = std::make_shared<FileReader>(tune.read, tune.buffer);
    auto searcher = std::make_shared<Searcher>(plan, cwd, tune.scan, show_controls);
    return [reader, searcher](std::span<File> files, std::span<Outcome> outs) {
      FileToRead batch[FileReader::kBatch];
      size_t lines[FileReader::kBatch];
      std::string abs[FileReader::kBatch];
      const size_t n = files.size();
      for (size_t k = 0; k < n; k++) {
        batch[k] = FileToRead{&files[k].path, files[k].seen};
        lines[k] = 1;
      }
      reader->Read(batch, n, [&](size_t k, const kr::Result<Piece>& piece) {
        if (piece.ok()) {
          searcher->Piece(*piece, files[k].path, &lines[k], &abs[k], &outs[k].found);
        } else {
          outs[k].found.clear();
          outs[k].err = piece.error();
        }
      });
    };
  };
  auto release = [&pending](File& file, Outcome& out) {
    if (out.found.empty() && !out.err) return;
    pending.push_back(Pending{out.err ? std::move(file.path) : std::string(), std::move(out)});
  };
  const unsigned workers = tune.workers > 0 ? tune.workers : std::max(1u, std::thread::hardware_concurrency());
  Pool pool({.workers = workers,
             .batch = std::clamp<size_t>(tune.batch, 1, FileReader::kBatch),
             .max_pending = tune.walk_ahead},
            make_work, release);
  int total = 0;
  Sink sink = [&](const std::string& path, Seen seen) {
    pool.Submit(File{path, seen});
    total++;
  };
  kr::Error err = Walker(*this, tune.getdents, sink).Run(dir);
  if (err) {
    pool.Cancel();
    pool.Finish();
    report("error: " + err.message());
    return err;
  }
  pool.Finish();
  std::lock_guard<std::mutex> lock(mu);
  for (Pending& p : pending) {
    if (p.outcome.err) {
      report("search file#" + p.path + " error: " + p.outcome.err.message());
      Unsearched++;
    }
    for (Finding& f : p.outcome.found) plan.tags[f.slot].tag->Contains.push_back(std::move(f.item));
  }
  return total;
}

void Todo::Print(const std::vector<std::string>& names) {
  std::vector<std::string> order = names;
  if (order.empty()) {
    for (const char* first : {"TODO", "FIXME", "ISSUE"}) {
      if (Tags.count(first)) order.push_back(first);
    }
    for (const auto& [name, tag] : Tags) {
      if (!contains(order, name)) order.push_back(name);
    }
  }
  // Written through a buffer of bounded size: the findings of a large
  // tree need not be copied into one string first.
  constexpr size_t kFlushAt = 64 * 1024;
  std::string out;
  out.reserve(kFlushAt + 4096);
  // false once the output cannot be written: the rest would go nowhere.
  auto flushIfFull = [&] {
    if (out.size() < kFlushAt) return true;
    Out->Print(out);
    out.clear();
    return Out->error() == 0;
  };
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& name : order) {
    auto it = Tags.find(name);
    if (it == Tags.end()) continue;
    out.append("+++  ").append(name).append("  +++\n");
    for (const Item& item : it->second.Contains) {
      out.append(item.T).append(": ").append(item.F).push_back('\n');
      if (!flushIfFull()) return;
    }
    out.push_back('\n');
  }
  Out->Print(out);
}

}  // namespace kr_todo
