#include "rebrand/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.hpp"

namespace tvcr::rebrand {

Status read_whole_file(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return SysError::last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError::last();
  // Room for one byte more than the size, so a file that has not grown ends in one more read.
  std::size_t capacity = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  out.resize(capacity);
  std::size_t len = 0;
  for (;;) {
    if (len == capacity) {
      capacity *= 2;
      out.resize(capacity);
    }
    const ssize_t n = ::read(fd.get(), out.data() + len, capacity - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError::last();
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return std::nullopt;
}

Status write_whole_file(const std::string& path, std::string_view content) {
  // Cut to length after writing rather than truncating on open: ext4 flushes a file truncated to
  // zero when it is closed, which costs milliseconds per file; the content ends up the same.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return SysError::last();
  const std::size_t length = content.size();
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError::last();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return SysError::last();
  return std::nullopt;
}

}  // namespace tvcr::rebrand
