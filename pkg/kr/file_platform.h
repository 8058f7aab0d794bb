#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The calls of the file layer that differ from one system to another, each
// behind one small function. file_linux.cpp and file_darwin.cpp implement
// the first group for their systems and file_posix.cpp for any other: a
// function that a system cannot do fails with EOPNOTSUPP, and the file
// layer then takes the portable road. The portable build compiles
// file_posix.cpp on Linux too, so that those roads run in the tests. The
// second group, the file system's own facts, has no portable form:
// file_system_linux.cpp or file_system_darwin.cpp is in every build.
namespace kr::platform {

// ---- file_SYSTEM.cpp, file_posix.cpp ----

// A descriptor of the folder at path, for the *at() calls only. Needs no
// right to list the folder where the system allows that.
int OpenFolder(const char* path);

// A new file without a name in folder dirfd, open for reading and writing.
int OpenUnnamed(int dirfd);

// Gives the unnamed file fd the name name in dirfd; never replaces an
// entry (EEXIST).
int LinkUnnamed(int fd, int dirfd, const char* name);

// Swaps the entries a and b of folder dirfd in one step.
int ExchangeNames(int dirfd, const char* a, const char* b);

// Makes fd's content durable, down to the drive's own cache.
int SyncFile(int fd);

// Reserves the blocks that size bytes from the start of fd need, without
// changing its length or content.
int ReserveSpace(int fd, off_t size);

// The name under which folder dirfd stores the entry that name finds for
// fd: on a volume that ignores case or normalises names, "todo.go" may
// find "Todo.go". Returns name where they are the same.
std::string StoredName(int dirfd, const std::string& name, int fd);

// ---- file_system_SYSTEM.cpp ----

// Whether fd is a file of a pseudo file system (/proc, /sys): they claim a
// size of 0 yet have content, and writing them changes the system.
bool IsPseudoFile(int fd);

// Extended attributes of fd, with the system's own argument lists.
ssize_t ListAttrs(int fd, char* buf, size_t n);
ssize_t GetAttr(int fd, const char* name, void* buf, size_t n);
int SetAttr(int fd, const char* name, const void* value, size_t n);
int RemoveAttr(int fd, const char* name);

// Whether fd carries something that extended attributes do not and that a
// new file could not be given (file flags, an ACL kept apart from them).
bool HasMetadataBeyondAttrs(int fd, const struct stat& st);

}  // namespace kr::platform
