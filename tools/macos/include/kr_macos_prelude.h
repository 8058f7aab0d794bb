// Read before every source by tools/macos/check.sh: a Linux machine standing
// in for macOS as far as it can. The C++ library, the third-party headers
// and the common system headers are read first, as they are; then the
// system is named macOS for kr's own code, the spellings macOS uses are
// given, and what Linux has and macOS lacks is poisoned, so that a use of
// it fails to compile. macOS's own declarations, where they differ from
// Linux's, are in the headers beside this one.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <compare>
#include <concepts>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <ratio>
#include <regex>
#include <set>
#include <shared_mutex>
#include <span>
#include <sstream>
#include <stack>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <microhttpd.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <toml++/toml.h>
#include <zlib.h>
#include <cmark.h>

// From here on the headers that macOS lacks refuse to be read.
#define KR_MACOS_STAND_IN 1

#undef __linux__
#undef __linux
#undef linux
#undef __gnu_linux__
#define __APPLE__ 1
#define __MACH__ 1

// macOS's names for what Linux has under other ones.
#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
// A field of macOS's struct stat that Linux's lacks (BSD file flags).
#define st_flags st_mode
#define O_EVTONLY 0x00008000
#define F_FULLFSYNC 51
#define F_BARRIERFSYNC 85
#define F_NOCACHE 48
#define F_GETPATH 50
#define F_PREALLOCATE 42
#define F_ALLOCATECONTIG 0x00000002
#define F_ALLOCATEALL 0x00000004
#define F_PEOFPOSMODE 3
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
// macOS's declarations that Linux's headers lack: space reservation
// (<fcntl.h>) and swapping two names (<stdio.h>).
typedef struct fstore {
  unsigned int fst_flags;
  int fst_posmode;
  off_t fst_offset;
  off_t fst_length;
  off_t fst_bytesalloc;
} fstore_t;
extern "C" int renameatx_np(int fromfd, const char* from, int tofd, const char* to, unsigned int flags);

// Linux's own, absent from macOS: constants, then functions and types.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_MORE
#undef O_TMPFILE
#undef O_PATH
#undef O_DIRECT
#undef O_NOATIME
#undef O_LARGEFILE
#undef MAP_POPULATE
#undef MFD_CLOEXEC
#undef TCP_CORK
#undef TCP_QUICKACK
#undef SO_PEERCRED
#undef AT_EMPTY_PATH
#undef CLOCK_BOOTTIME
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_REALTIME_COARSE
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef F_OFD_SETLK
#undef F_OFD_SETLKW
#undef F_OFD_GETLK
#undef HOST_NAME_MAX
#undef TEMP_FAILURE_RETRY
#undef SIGPOLL
#undef SIGPWR
#undef SIGSTKFLT
#undef RLIMIT_MSGQUEUE
#undef RLIMIT_NICE
#undef RLIMIT_RTPRIO
#undef RLIMIT_SIGPENDING
// Names that would stay declared after #undef (enumerators in glibc's
// headers) are poisoned; the rest are gone, so that a feature test
// (#ifdef O_TMPFILE) reads as it would on macOS.
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK MSG_MORE
#pragma GCC poison accept4 pipe2 dup3 memfd_create getdents64 dirent64 stat64 lstat64 fstat64 off64_t
#pragma GCC poison readdir64 open64 lseek64 pread64 pwrite64 ftruncate64
#pragma GCC poison fallocate posix_fallocate posix_fadvise readahead statx renameat2 syncfs
#pragma GCC poison copy_file_range sendfile splice vmsplice getrandom getauxval prctl close_range
#pragma GCC poison sched_getaffinity sched_setaffinity cpu_set_t gettid mremap ppoll
#pragma GCC poison strchrnul mempcpy memrchr rawmemchr secure_getenv get_current_dir_name
#pragma GCC poison canonicalize_file_name euidaccess eaccess program_invocation_name
#pragma GCC poison program_invocation_short_name sighandler_t loff_t
#pragma GCC poison getresuid getresgid setresuid setresgid pthread_getattr_np
#pragma GCC poison st_atim st_mtim st_ctim
