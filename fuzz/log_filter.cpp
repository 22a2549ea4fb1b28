// Any filter text parses into a usable filter, with warnings but never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  const auto filter = tvcr::log::Filter::parse(text, &warnings);
  if (filter.directives().empty()) __builtin_trap();
  (void)filter.admits(tvcr::log::Level::Info, text);
  (void)filter.matches_message(text);
  return 0;
}
