// The path decoder: whatever the target, the result stays beneath the root and obeys the
// segment rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "spa/path_decoder.hpp"

// Takes the path out of a request target, resolves it and traps when the result breaks a rule. A
// refused path must give a message and leave relative empty. An accepted one must be valid UTF-8
// without a slash at either end, and is then walked segment by segment.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string decoded, relative, message;
  const auto path = tvcr::spa::target_path(target);
  if (path.find('?') != std::string_view::npos) __builtin_trap();

  if (const auto error = tvcr::spa::resolve_path(path, decoded, relative)) {
    tvcr::spa::append_message(message, *error);
    if (message.empty() || !relative.empty()) __builtin_trap();
    return 0;
  }
  if (!tvcr::utf8::is_valid(relative)) __builtin_trap();
  if (!relative.empty() && (relative.front() == '/' || relative.back() == '/')) __builtin_trap();
  const bool escaped = path.find('%') != std::string_view::npos;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // The last segment has no slash, so rest is emptied by its own size; npos + 1 would wrap to 0
    // and the loop would never end.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (segment.empty() || segment.front() == '.' || segment.front() == '*') __builtin_trap();
    const char last = segment.back();
    if (last == ':' || last == '<' || last == '>') __builtin_trap();
    // Without escapes, every remaining segment appears literally in the path.
    if (!escaped && path.find(segment) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
