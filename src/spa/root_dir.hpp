#pragma once
// Opening the files of a static tree: beneath its root, regular files only.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"

namespace tvcr::spa {

struct OpenedFile {
  UniqueFd fd;
  struct stat meta {};
};

// A directory that files are looked up beneath: symbolic links inside it are followed, links
// that lead out of it name no file.
class RootDir {
 public:
  // Makes the path canonical and opens it; when that fails, every look-up fails with the error.
  explicit RootDir(std::string path);

  const std::string& path() const { return path_; }
  bool valid() const { return fd_.valid(); }
  int error() const { return error_; }

  // The regular file at `relative` ("a/b.js"), or the error number: EISDIR for the root itself
  // and for directories, EINVAL for other kinds of file and for a path holding NUL.
  Expected<OpenedFile, int> open(const std::string& relative) const;

 private:
  std::string path_;
  UniqueFd fd_;
  int error_ = 0;  // why fd_ is not open
  bool have_openat2_ = true;
};

// Whether an open that failed this way may succeed if tried again soon: descriptors or memory
// ran out, or the disk did not answer. Such a failure says nothing of whether the file is there.
bool open_may_pass(int error);

// The regular file `name` of the directory `dir` (AT_FDCWD with an absolute path), following
// every link.
Expected<OpenedFile, int> open_regular(int dir, const char* name);

// Replaces `out` by the file's first `length` bytes (what fstat said), or fewer when the file is
// shorter than that.
Status read_all(int fd, std::uint64_t length, std::string& out);

}  // namespace tvcr::spa
