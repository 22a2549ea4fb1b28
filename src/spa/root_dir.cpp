#include "spa/root_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tvcr::spa {
namespace {

// O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for regular files.
// O_NOATIME: the first read of a freshly copied file would otherwise update its access time,
// a journalled inode write that can hold the worker for as long as the disk is busy writing
// back the rest of the copy. The working copy is ours, so the flag is allowed; a file owned
// by someone else (EPERM) is opened without it.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOATIME;

// Only regular files are served.
Expected<OpenedFile, int> examine(UniqueFd fd) {
  OpenedFile file{std::move(fd)};
  if (::fstat(file.fd.get(), &file.meta) != 0) return Unexpected{errno};
  if (S_ISDIR(file.meta.st_mode)) return Unexpected{EISDIR};
  if (!S_ISREG(file.meta.st_mode)) return Unexpected{EINVAL};
  return file;
}

}  // namespace

RootDir::RootDir(std::string path) : path_(std::move(path)) {
  const std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path_.c_str(), nullptr),
                                                              &std::free);
  if (canonical) {
    path_ = canonical.get();
    fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd_) {
    error_ = errno;
    return;
  }
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const UniqueFd probe(static_cast<int>(::syscall(SYS_openat2, fd_.get(), ".", &how, sizeof how)));
  have_openat2_ = probe.valid() || errno != ENOSYS;
}

Expected<OpenedFile, int> RootDir::open(const std::string& relative) const {
  if (!fd_) return Unexpected{error_};
  if (relative.empty()) return Unexpected{EISDIR};
  if (relative.find('\0') != std::string::npos) return Unexpected{EINVAL};
  int fd = -1;
  if (have_openat2_) {
    open_how how{};
    how.flags = kOpenFlags;
    bool dropped_noatime = false;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a concurrent rename raced with a ".." inside a link; worth another try.
    for (int attempt = 0; attempt < 3; ++attempt) {
      fd = static_cast<int>(::syscall(SYS_openat2, fd_.get(), relative.c_str(), &how, sizeof how));
      if (fd < 0 && errno == EPERM && !dropped_noatime) {
        how.flags &= ~static_cast<std::uint64_t>(O_NOATIME);
        dropped_noatime = true;
        continue;
      }
      if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
  } else {
    // The path holds no ".." and the working copy no links, so it stays beneath the root.
    return open_regular(fd_.get(), relative.c_str());
  }
  if (fd < 0) return Unexpected{errno};
  return examine(UniqueFd(fd));
}

bool open_may_pass(int error) {
  // EAGAIN: openat2 met a rename racing with its walk on every try.
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO || error == EAGAIN;
}

Expected<OpenedFile, int> open_regular(int dir, const char* name) {
  int fd = ::openat(dir, name, kOpenFlags);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir, name, kOpenFlags & ~O_NOATIME);
  if (fd < 0) return Unexpected{errno};
  return examine(UniqueFd(fd));
}

Status read_all(int fd, std::uint64_t length, std::string& out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const auto n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError::last();
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return std::nullopt;
}

}  // namespace tvcr::spa
