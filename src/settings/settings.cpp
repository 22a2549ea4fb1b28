/*
 * Gathers the program's settings from environment variables into one record, with a default or an
 * empty value for those not set. Failure takes two routes: text that does not parse ends in fatal,
 * while a directory that cannot be resolved goes back to the caller. The code after each fatal
 * call reads the parsed value, so it counts on fatal not returning.
 */
#include "settings/settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "core/env.hpp"
#include "core/fatal.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"
#include "settings/parse_int.hpp"

namespace tvcr {
namespace {

url::Url read_api_url() {
  std::string_view text;
  if (auto value = env::text("API_URL")) {
    text = *value;
  } else {
    text = kDefaultApiUrl;
    log::info(log::target::settings, "No API_URL provided; defaulting to {}", text);
  }
  auto parsed = url::parse(text);
  if (!parsed) fatal("URL", url::to_string(parsed.error()));
  return std::move(*parsed);
}

// The default directory is returned as it stands; realpath runs just for a DIR that is set, so a
// missing default is not noticed here.
Expected<std::string, SysError> read_dir() {
  auto value = env::text("DIR");
  if (!value) return std::string(kDefaultDir);
  const std::string path(*value);
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter. It fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return Unexpected{SysError::last()};
  return utf8::to_lossy(resolved.get());
}

// T sets the upper limit as well as the result type: as a std::uint16_t, 65536 is fatal. Zero
// parses like any other number.
template <class T>
T read_unsigned(const char* name, std::string_view failure, T fallback) {
  auto value = env::text(name);
  if (!value) return fallback;
  auto parsed = settings::parse_unsigned<T>(*value);
  if (!parsed) fatal(failure, parsed.error().describe());
  return *parsed;
}

// An unset variable leaves the default; a bad value is fatal, naming the variable.
template <class T, class Parse>
void read_delivery(const char* name, T& field, Parse parse) {
  auto value = env::text(name);
  if (!value) return;
  auto parsed = parse(*value);
  if (!parsed) fatal(fmt::format("Failed to parse {}", name), parsed.error());
  field = std::move(*parsed);
  log::info(log::target::settings, "{} set to {}", name, *value);
}

DeliverySettings read_delivery_settings() {
  DeliverySettings delivery;
  read_delivery("COMPRESS", delivery.compress, settings::parse_compress);
  read_delivery("VALIDATORS", delivery.validators, settings::parse_validators);
  read_delivery("IMMUTABLE", delivery.immutable, settings::parse_immutable);
  return delivery;
}

}  // namespace

Expected<Settings, SysError> Settings::from_env() {
  url::Url api_url = read_api_url();
  std::optional<std::string> brand;
  if (auto value = env::text("BRAND")) brand.emplace(*value);
  auto dir = read_dir();
  // Leaves before PORT and the later variables are read, so their errors stay unreported until DIR
  // resolves.
  if (!dir) return Unexpected{std::move(dir).error()};
  const auto port = read_unsigned<std::uint16_t>("PORT", "Failed to parse PORT", kDefaultPort);
  const auto workers =
      read_unsigned<std::uint64_t>("WORKERS", "Failed to parse WORKERS", kDefaultWorkers);
  auto delivery = read_delivery_settings();
  // The values are matched to the members by position, so this order must follow the declaration
  // of Settings.
  return Settings{std::move(api_url), std::move(brand), std::move(*dir), port, workers,
                  std::move(delivery)};
}

}  // namespace tvcr
