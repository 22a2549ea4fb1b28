/*
 * Owns one anonymous private mapping. Growing maps a larger region, copies the bytes to keep and
 * unmaps the old one, so earlier data() pointers go stale; a move hands the mapping over and
 * leaves the source empty.
 */
#include "forward/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace tvcr::forward {

PageBuffer::~PageBuffer() {
  release();
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PageBuffer::grow(std::size_t n, std::size_t keep) {
  if (n <= size_) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  const std::size_t bytes = (n + page - 1) / page * page;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Must come before release() unmaps the source; keep is capped at the old size.
  if (keep > 0) std::memcpy(p, data_, keep < size_ ? keep : size_);
  release();
  data_ = static_cast<char*>(p);
  size_ = bytes;
}

void PageBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tvcr::forward
