#pragma once
// The opt-in delivery settings: precompressed variants, validators that depend only on the bytes
// served, and long-lived caching under fingerprinted folders. All unset, every answer is the
// same as without them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace tvcr {

// The content codings the server can precompress with.
enum class Coding : std::uint8_t { Br, Gzip, Zstd };
inline constexpr std::size_t kCodingCount = 3;

// The token of a coding in Accept-Encoding and Content-Encoding ("br", "gzip", "zstd").
std::string_view coding_name(Coding coding);

enum class ValidatorMode : std::uint8_t {
  FileIdentity,  // the working copy's inode and modification time: new ones on every start
  Content,       // a hash of the bytes served and the source's modification time
};

struct DeliverySettings {
  std::vector<Coding> compress;  // in the server's order of preference; empty: none
  ValidatorMode validators = ValidatorMode::FileIdentity;
  std::vector<std::string> immutable;  // path prefixes, each beginning and ending with "/"

  // Whether anything has to be learnt about the working copy's files at start-up.
  bool needs_catalogue() const { return !compress.empty() || validators == ValidatorMode::Content; }
};

namespace settings {

// Each returns the value or what is wrong with it, as the fatal report's error text.
Expected<std::vector<Coding>, std::string> parse_compress(std::string_view value);
Expected<ValidatorMode, std::string> parse_validators(std::string_view value);
Expected<std::vector<std::string>, std::string> parse_immutable(std::string_view value);

}  // namespace settings
}  // namespace tvcr
