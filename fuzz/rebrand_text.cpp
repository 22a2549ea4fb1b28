// The rebranding of one file's text against a plain reference: the one-pass pattern scan, the
// three replacements, and the UTF-8 check with its fast path over ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "rebrand/text_rebrand.hpp"

namespace {

// The input is cut into a brand and a text, and the text is rebranded both by Rebrander and by
// three chained passes of replace_reference. The two must agree on whether anything changed and,
// if so, on the result. On the same text, contains_any_pattern must match three plain searches,
// and check_utf8 must report the same error position and length as validate.
std::string replace_reference(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The brand has at most 15 bytes and never more than the input still holds: with data[0] = 200
  // and size 5, 200 % 16 gives 8, the cap of 4 wins and the text is empty.
  const std::size_t brand_len = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view brand(reinterpret_cast<const char*>(data + 1), brand_len);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + brand_len),
                              size - 1 - brand_len);

  std::string expected = replace_reference(std::string(text), "Tal Vessa", brand);
  expected = replace_reference(expected, "Tal%20Vessa", brand);
  expected = replace_reference(expected, "<title>Console</title>",
                               "<title>" + std::string(brand) + " Console</title>");

  tvcr::rebrand::Rebrander rebrander(brand);
  std::string out;
  const bool changed = rebrander.apply(text, out);
  // A change means different bytes, not a hit: replacing "Tal Vessa" by an equal brand must report
  // false.
  if (changed != (expected != text)) __builtin_trap();
  if (changed && out != expected) __builtin_trap();

  const bool any = text.find("Tal Vessa") != std::string_view::npos ||
                   text.find("Tal%20Vessa") != std::string_view::npos ||
                   text.find("<title>Console</title>") != std::string_view::npos;
  if (tvcr::rebrand::contains_any_pattern(text) != any) __builtin_trap();

  const auto fast = tvcr::rebrand::check_utf8(text);
  const auto reference = tvcr::utf8::validate(text);
  if (fast.has_value() != reference.has_value()) __builtin_trap();
  if (fast &&
      (fast->valid_up_to != reference->valid_up_to || fast->error_len != reference->error_len)) {
    __builtin_trap();
  }
  return 0;
}
