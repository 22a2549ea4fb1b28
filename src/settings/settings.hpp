#pragma once
// The configuration record, read once from the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "settings/delivery.hpp"
#include "url/url.hpp"

namespace tvcr {

// The hosted API that the console talks to when API_URL is not set.
inline constexpr std::string_view kDefaultApiUrl = "https://api.talvessa.com/";
inline constexpr std::string_view kDefaultDir = "/usr/share/tal-vessa-console/html";
inline constexpr std::uint16_t kDefaultPort = 4200;
inline constexpr std::uint64_t kDefaultWorkers = 10;

struct Settings {
  url::Url api_url;
  std::optional<std::string> brand;
  std::string dir;
  std::uint16_t port = kDefaultPort;
  std::uint64_t workers = kDefaultWorkers;
  DeliverySettings delivery{};

  // Reads API_URL, BRAND, DIR, PORT, WORKERS, then COMPRESS, VALIDATORS and IMMUTABLE, in that
  // order. A value that does not parse is fatal; a DIR that cannot be resolved is returned as
  // the error.
  static Expected<Settings, SysError> from_env();
};

}  // namespace tvcr
