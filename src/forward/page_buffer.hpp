#pragma once
// A body buffer mapped straight from the kernel, so that freeing it returns the memory at once:
// malloc keeps freed blocks of this size in its heap (its mmap threshold grows with each large
// free), and a burst of forwards would leave the process that much larger for good.
#include <cstddef>

namespace tvcr::forward {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Grows to at least n bytes, keeping the first `keep` bytes. Throws std::bad_alloc.
  void grow(std::size_t n, std::size_t keep = 0);
  void release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tvcr::forward
