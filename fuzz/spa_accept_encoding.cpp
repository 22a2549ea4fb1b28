// Accept-Encoding negotiation: any header value chooses nothing or one of the offered codings,
// never one that the whole value refuses with q=0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "spa/accept_encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks which codings the file has, in which order.
  const std::uint8_t pick = data[0];
  tvcr::Coding offered[tvcr::kCodingCount];
  std::size_t count = 0;
  for (std::size_t i = 0; i < tvcr::kCodingCount; ++i) {
    if (pick & (1u << i)) offered[count++] = static_cast<tvcr::Coding>((i + pick / 8) % 3);
  }
  boost::beast::http::request_header<> request;
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
  // Header values cannot hold line ends; the codec refuses them before this point.
  if (value.find_first_of("\r\n") != std::string_view::npos) return 0;
  request.insert(boost::beast::http::field::accept_encoding, value);
  const auto chosen = tvcr::spa::choose_coding(request, std::span(offered, count));
  if (!chosen) return 0;
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) found = found || offered[i] == *chosen;
  if (!found) __builtin_trap();
  if (value == std::string(tvcr::coding_name(*chosen)) + ";q=0") __builtin_trap();
  return 0;
}
