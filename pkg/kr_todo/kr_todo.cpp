#include "pkg/kr_todo/kr_todo.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>

#include "pkg/kr/kr.h"
#include "pkg/kr_todo/read.h"
#include "pkg/kr_todo/scan.h"

namespace kr_todo {

namespace {

bool decideNoColor() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (no_color != nullptr && *no_color != '\0') || (term != nullptr && std::strcmp(term, "dumb") == 0) ||
         ::isatty(STDOUT_FILENO) == 0;
}

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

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

Plan makePlan(std::map<std::string, Tag>& tags, const std::string& filter) {
  std::vector<ActiveTag> active_tags;
  std::vector<Marker> markers;
  bool any_slow = false;
  const std::string wanted = upperForm(filter);
  for (auto& [name, tag] : tags) {
    if (!filter.empty() && wanted != name) continue;
    if (tag.Tag == nullptr) continue;
    ActiveTag active{&tag, Highlight(name, tag.Color) + " ", scannable(name, *tag.Tag), -1};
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

// Appends the findings of text, the content of file, in line order per marker.
void searchText(std::string_view text, const std::string& file, const std::string& cwd, const Plan& plan,
                std::vector<Hit>* hits, std::vector<Finding>* found) {
  hits->clear();
  plan.scanner.Scan(text, hits);
  if (plan.any_slow) {
    std::vector<re2::StringPiece> groups;
    size_t line = 1;
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\n', start);
      std::string_view body = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      for (size_t slot = 0; slot < plan.tags.size(); slot++) {
        const ActiveTag& t = plan.tags[slot];
        if (t.fast) continue;
        const int ngroups = std::max(t.title_group, 0) + 1;
        groups.assign(ngroups, re2::StringPiece());
        if (!t.tag->Tag->Match(re2::StringPiece(body.data(), body.size()), 0, body.size(), RE2::UNANCHORED,
                               groups.data(), ngroups)) {
          continue;
        }
        std::string_view title;
        if (t.title_group >= 0) title = std::string_view(groups[t.title_group].data(), groups[t.title_group].size());
        hits->push_back(Hit{static_cast<int>(slot), line, title});
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
      line++;
    }
  }
  if (hits->empty()) return;
  const std::string abs = absolute(cwd, file);
  found->reserve(found->size() + hits->size());
  for (const Hit& h : *hits) {
    const ActiveTag& t = plan.tags[h.slot];
    char number[24];
    int digits = std::snprintf(number, sizeof number, ":%zu", h.line);
    Item item;
    item.F.reserve(abs.size() + static_cast<size_t>(digits));
    item.F.append(abs).append(number, static_cast<size_t>(digits));
    item.T.reserve(t.shown.size() + h.title.size());
    item.T.append(t.shown).append(h.title);
    found->push_back(Finding{h.slot, std::move(item)});
  }
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The extension rule: from the last "." of the base name, or nothing.
std::string_view extension(std::string_view base) {
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Hands path to sink once for each element of IncludeFiles equal to its
// extension, with whether it is a regular file (not a link to one).
template <typename Sink>
void collect(const Todo& todo, const std::string& path, std::string_view base, bool regular, Sink& sink) {
  std::string_view ext = extension(base);
  for (const std::string& include : todo.IncludeFiles) {
    if (include == ext) sink(path, regular);
  }
}

// A directory entry the walk goes on with; its name is in a buffer of the
// directory's names.
struct DirEntry {
  uint32_t offset, size;
  bool dir, regular;
};

// Walks the directory that *prefix names ("sub/", or "" for "."), appending
// to *prefix as it descends and leaving it as it was; hands each file to
// sink, in walk order. shown names the directory in an error. Lists each
// directory with the types its entries report, so no entry costs a stat
// unless the file system leaves the type unknown, and keeps only what the
// walk goes on with: directories not excluded and files of an included
// extension.
template <typename Sink>
kr::Error walk(const Todo& todo, std::string* prefix, const std::string& shown, Sink& sink) {
  DIR* d = ::opendir(prefix->empty() ? "." : prefix->c_str());
  if (d == nullptr) return kr::Error::FromErrno("open", shown, errno);
  std::string names;
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return kr::Error::FromErrno("read", shown, err);
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool is_regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return kr::Error::FromErrno("lstat", *prefix + std::string(name), err);
      }
      is_dir = S_ISDIR(st.st_mode);
      is_regular = S_ISREG(st.st_mode);
    }
    if (is_dir ? contains(todo.ExcludeDirs, name) : !contains(todo.IncludeFiles, extension(name))) continue;
    entries.push_back(DirEntry{static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), is_dir,
                               is_regular});
    names += name;
  }
  ::closedir(d);
  auto name_of = [&names](const DirEntry& e) { return std::string_view(names).substr(e.offset, e.size); };
  std::sort(entries.begin(), entries.end(),
            [&](const DirEntry& a, const DirEntry& b) { return name_of(a) < name_of(b); });
  const size_t keep = prefix->size();
  for (const DirEntry& e : entries) {
    prefix->append(name_of(e));
    if (e.dir) {
      std::string sub = *prefix;
      prefix->push_back('/');
      if (auto err = walk(todo, prefix, sub, sink)) return err;
    } else {
      collect(todo, *prefix, name_of(e), e.regular, sink);
    }
    prefix->resize(keep);
  }
  return kr::Error();
}

// The walk of glob from dir, with its report of an error.
template <typename Sink>
kr::Error walkTree(const Todo& todo, const std::string& dir, Sink& sink) {
  kr::Error err;
  struct stat st;
  const std::string clean = kr::CleanPath(dir);
  const std::string base = kr::BaseName(clean);
  if (::lstat(dir.c_str(), &st) != 0) {
    err = kr::Error::FromErrno("lstat", dir, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    collect(todo, dir, base, S_ISREG(st.st_mode), sink);
  } else if (!contains(todo.ExcludeDirs, base)) {
    std::string prefix = clean == "." ? "" : clean == "/" ? "/" : clean + "/";
    err = walk(todo, &prefix, dir, sink);
  }
  if (err) writeOut("error: " + err.message() + "\n");
  return err;
}

}  // namespace

bool NoColor = decideNoColor();

std::string Highlight(const std::string& name, const std::vector<int>& codes) {
  if (NoColor) return name;
  std::string out = "\x1b[";
  for (size_t i = 0; i < codes.size(); i++) {
    if (i > 0) out += ';';
    out += std::to_string(codes[i]);
  }
  return out + "m" + name + "\x1b[0m";
}

std::string MarkerPattern(const std::string& marker) {
  return "(?m)^\\s*\\/\\/\\s*" + marker + "\\s*:\\s*(?P<Title>.*)$";
}

kr::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, compileOptions());
  if (!re->ok()) return kr::Error("error parsing regexp: " + re->error());
  return std::shared_ptr<const re2::RE2>(re);
}

Todo New(std::map<std::string, Tag> tags) {
  return Todo{
      .IncludeFiles = {".go", ".js", ".ts"},
      .ExcludeDirs = {"node_modules", "venv"},
      .Tags = std::move(tags),
  };
}

kr::Result<std::vector<std::string>> Todo::glob(const std::string& dir) const {
  std::vector<std::string> files;
  auto sink = [&files](const std::string& path, bool) { files.push_back(path); };
  if (auto err = walkTree(*this, dir, sink)) return err;
  return files;
}

kr::Error Todo::SearchFile(const std::string& file, const std::string& filter) {
  FileReader reader(ReadImpl::kPlain);
  const FileToRead one{&file, false};
  kr::Error err;
  Plan plan = makePlan(Tags, filter);
  std::vector<Hit> hits;
  std::vector<Finding> found;
  reader.Read(&one, 1, [&](size_t, const kr::Result<std::string_view>& text) {
    if (text.ok()) {
      searchText(*text, file, currentDir(), plan, &hits, &found);
    } else {
      err = text.error();
    }
  });
  if (err) return err;
  std::lock_guard<std::mutex> lock(mu);
  for (Finding& f : found) plan.tags[f.slot].tag->Contains.push_back(std::move(f.item));
  return kr::Error();
}

kr::Result<int> Todo::SearchDir(const std::string& dir, const std::string& filter) {
  const Plan plan = makePlan(Tags, filter);
  const std::string cwd = currentDir();

  // The walk runs in this thread while the workers search the files it has
  // found so far, in walk order. A file's entry goes as soon as it and every
  // file before it are done, and the walk waits while kMaxQueued entries are
  // left, so memory follows the files in flight, not the size of the tree.
  // The findings are committed in walk order, and only once the walk has
  // succeeded: until then they wait in `pending`. A failed walk commits
  // nothing, as if no file had been searched. Everything below is guarded
  // by mu.
  constexpr size_t kMaxQueued = 1024;
  struct Outcome {
    std::vector<Finding> found;
    std::string path;  // for the report of err
    kr::Error err;
  };
  struct File {
    std::string path;  // never changed once queued: workers read it unlocked
    bool regular;      // likewise
    bool done = false;
    std::unique_ptr<Outcome> outcome;  // when it has something to commit
  };
  std::deque<File> files;  // files[0] is file number `first`; a deque keeps entries in place
  size_t first = 0, next = 0, total = 0;
  std::deque<std::unique_ptr<Outcome>> pending;  // of released files, in walk order
  bool walked = false, failed = false;
  int idle = 0;
  bool walk_waits = false;
  std::condition_variable more, room;

  auto release = [&] {
    while (!files.empty() && files.front().done) {
      if (files.front().outcome) pending.push_back(std::move(files.front().outcome));
      files.pop_front();
      first++;
    }
    if (walk_waits && files.size() <= kMaxQueued / 2) room.notify_one();
  };
  auto commitReady = [&] {
    if (!walked) return;
    for (auto& out : pending) {
      if (out->err) writeOut("search file#" + out->path + " error: " + out->err.message() + "\n");
      for (Finding& f : out->found) plan.tags[f.slot].tag->Contains.push_back(std::move(f.item));
    }
    pending.clear();
  };
  auto work = [&] {
    FileReader reader;
    std::vector<Hit> hits;
    FileToRead batch[FileReader::kBatch];
    std::unique_ptr<Outcome> outcomes[FileReader::kBatch];
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (next == total && !walked && !failed) {
        idle++;
        more.wait(lock);
        idle--;
      }
      if (failed || next == total) return;
      const size_t i = next;
      const size_t n = std::min(FileReader::kBatch, total - next);
      next += n;
      for (size_t k = 0; k < n; k++) batch[k] = FileToRead{&files[i + k - first].path, files[i + k - first].regular};
      lock.unlock();
      reader.Read(batch, n, [&](size_t k, const kr::Result<std::string_view>& text) {
        Outcome out;
        if (text.ok()) {
          searchText(*text, *batch[k].path, cwd, plan, &hits, &out.found);
        } else {
          out.err = text.error();
          out.path = *batch[k].path;
        }
        outcomes[k] = !out.found.empty() || out.err ? std::make_unique<Outcome>(std::move(out)) : nullptr;
      });
      lock.lock();
      for (size_t k = 0; k < n; k++) {
        File& file = files[i + k - first];
        file.done = true;
        file.outcome = std::move(outcomes[k]);
      }
      release();
      commitReady();
    }
  };

  std::vector<std::thread> pool;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned w = 0; w < workers; w++) pool.emplace_back(work);

  // Files go to the workers in batches, so that the walk takes the lock
  // about once per directory.
  std::vector<File> batch;
  auto publish = [&](bool last, bool ok) {
    bool wake = last;
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!last) {
        walk_waits = true;
        room.wait(lock, [&] { return files.size() < kMaxQueued; });
        walk_waits = false;
      }
      for (File& file : batch) files.push_back(std::move(file));
      total += batch.size();
      if (last) {
        walked = ok;
        failed = !ok;
        commitReady();
      }
      wake = wake || idle > 0;
    }
    batch.clear();
    if (wake) more.notify_all();
  };
  auto sink = [&](const std::string& path, bool regular) {
    batch.push_back(File{path, regular});
    if (batch.size() == 64) publish(false, true);
  };
  kr::Error err = walkTree(*this, dir, sink);
  publish(true, !err);
  for (std::thread& t : pool) t.join();
  if (err) return err;
  return static_cast<int>(total);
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
  auto flushIfFull = [&out] {
    if (out.size() < kFlushAt) return;
    writeOut(out);
    out.clear();
  };
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& name : order) {
    auto it = Tags.find(name);
    if (it == Tags.end()) continue;
    out.append("+++  ").append(name).append("  +++\n");
    for (const Item& item : it->second.Contains) {
      out.append(item.T).append(": ").append(item.F).push_back('\n');
      flushIfFull();
    }
    out.push_back('\n');
  }
  writeOut(out);
}

}  // namespace kr_todo
