// The floor for kr todo: walk the tree with the same rules (.go, .js, .ts;
// node_modules and venv skipped; links not followed) and read every file on
// N threads, doing nothing with the bytes: one open, a read per 256 KiB and
// a close per file. Usage: todo_floor DIR [THREADS]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

bool wanted(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && (!std::strcmp(dot, ".go") || !std::strcmp(dot, ".js") || !std::strcmp(dot, ".ts"));
}

struct File {
  std::string path;
  bool regular;  // a read of a regular file that returns less than asked is its last
};

void walk(const std::string& dir, std::vector<File>* files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::perror(dir.c_str());
    std::exit(1);
  }
  std::vector<std::string> subdirs;
  while (const dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    bool is_dir = e->d_type == DT_DIR;
    bool is_regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      bool ok = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      is_dir = ok && S_ISDIR(st.st_mode);
      is_regular = ok && S_ISREG(st.st_mode);
    }
    if (is_dir) {
      if (std::strcmp(e->d_name, "node_modules") && std::strcmp(e->d_name, "venv")) {
        subdirs.push_back(dir + "/" + e->d_name);
      }
    } else if (wanted(e->d_name)) {
      files->push_back(File{dir + "/" + e->d_name, is_regular});
    }
  }
  closedir(d);
  for (const std::string& s : subdirs) walk(s, files);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::vector<File> files;
  walk(argv[1], &files);
  std::atomic<size_t> next{0}, bytes{0};
  // Each thread reads its files through one buffer of its own, kept from
  // file to file, as a searcher that scans as it reads would: no file's
  // size costs memory or fresh pages.
  auto work = [&] {
    constexpr size_t kBuffer = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kBuffer]);
    size_t mine = 0;
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      int fd = open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (;;) {
        ssize_t n = read(fd, buf.get(), kBuffer);
        if (n <= 0) break;
        mine += static_cast<size_t>(n);
        if (files[i].regular && static_cast<size_t>(n) < kBuffer) break;
      }
      close(fd);
    }
    bytes += mine;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::printf("%zu files, %zu bytes\n", files.size(), bytes.load());
  return 0;
}
