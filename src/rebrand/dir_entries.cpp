/*
 * Reads a whole directory into memory and closes the stream before returning. Both overloads open
 * a fresh descriptor and hand it to drain(), which gives it to a DIR stream. Failures come back as
 * error numbers.
 */
#include "rebrand/dir_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.hpp"

namespace tvcr::rebrand {
namespace {

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Takes ownership of `fd`.
Expected<std::vector<DirEntry>, int> drain(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Unexpected{err};
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir() returns null both at the end and on failure; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    if (is_dot_or_dotdot(ent->d_name)) continue;
    entries.push_back(DirEntry{ent->d_name, ent->d_type});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Unexpected{err};
  return entries;
}

}  // namespace

Expected<std::vector<DirEntry>, int> read_entries(int fd) {
  // Opening "." gives a separate read position, which a dup() would share with `fd`.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Unexpected{errno};
  return drain(own);
}

Expected<std::vector<DirEntry>, int> read_entries(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected{errno};
  return drain(fd);
}

}  // namespace tvcr::rebrand
