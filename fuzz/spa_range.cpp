// The Range parser: the chosen range always lies within the file and is never empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "spa/byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_length = 0;
  if (size >= sizeof file_length) {
    std::memcpy(&file_length, data, sizeof file_length);
    data += sizeof file_length;
    size -= sizeof file_length;
    // Small files make overlapping ranges likely; keep a few huge ones for overflow checks.
    if (file_length % 8 != 0) file_length %= 4096;
  }
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto range = tvcr::spa::first_satisfiable_range(value, file_length);
  if (!range) return 0;
  if (range->length == 0 || range->first >= file_length) __builtin_trap();
  if (range->length > file_length - range->first) __builtin_trap();
  if (value.substr(0, 6) != "bytes=") __builtin_trap();
  return 0;
}
