#pragma once
// The Range header: which part of a file to serve. Only the first satisfiable range is served;
// several ranges are never combined into a multipart answer.
#include <cstdint>
#include <string_view>

#include "core/expected.hpp"

namespace tvcr::spa {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeError {
  NotVisibleAscii,  // 400
  NotSatisfiable,   // 416: wrong unit, malformed, first after last, or nothing within the file
};

// The first range of `value` that overlaps a file of `file_length` bytes, clamped to the file.
// A value with no range at all ("bytes=") is not satisfiable.
Expected<ByteRange, RangeError> first_satisfiable_range(std::string_view value,
                                                        std::uint64_t file_length);

}  // namespace tvcr::spa
