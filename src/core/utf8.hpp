#pragma once
// UTF-8 checks and the lossy conversion used to show byte paths as text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tvcr::utf8 {

// Where decoding failed: the length of the valid prefix and the length of the invalid sequence
// (1 to 3), or no length when the input ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

std::optional<Utf8Error> validate(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return !validate(bytes).has_value(); }

// Replaces every maximal invalid sequence by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Rendered as "invalid utf-8 sequence of 1 bytes from index 6" or
// "incomplete utf-8 byte sequence from index 6".
std::string describe(const Utf8Error& error);

}  // namespace tvcr::utf8
