/*
 * Copies between two descriptors with copy_file_range, falling back to sendfile. Null offsets make
 * the calls advance the file positions themselves, so each loop simply repeats until a call
 * reports zero bytes.
 */
#include "rebrand/kernel_copy.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tvcr::rebrand {
namespace {

// An upper bound per call; shorter counts are normal and just lead to another round.
constexpr std::size_t kChunk = std::size_t{1} << 30;

bool copy_range_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF ||
         err == EPERM;
}

int send_rest(int in, int out) {
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, kChunk);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int copy_contents(int in, int out) {
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    // Some pseudo files report no data to copy_file_range but have some for read.
    if (n == 0) return copied_any ? 0 : send_rest(in, out);
    if (errno == EINTR) continue;
    // Falls back only before the first byte; a later error is returned.
    if (!copied_any && copy_range_unsupported(errno)) return send_rest(in, out);
    return errno;
  }
}

}  // namespace tvcr::rebrand
