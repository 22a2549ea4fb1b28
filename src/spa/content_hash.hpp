#pragma once
// A digest of a file's bytes for entity tags that depend only on the content: the one place that
// speaks OpenSSL's digest interface.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tvcr::spa {

// The first 128 bits of SHA-256: collisions between two versions of one file are out of reach,
// and the tag stays short.
using ContentDigest = std::array<std::uint8_t, 16>;

class ContentHash {
 public:
  ContentHash();
  ContentHash(ContentHash&&) noexcept;
  ContentHash& operator=(ContentHash&&) noexcept;
  ~ContentHash();

  void update(std::string_view bytes);
  // Ends this digest; the next update starts a new one.
  ContentDigest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvcr::spa
