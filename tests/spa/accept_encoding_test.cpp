#include "spa/accept_encoding.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tvcr::spa {
namespace {

namespace http = boost::beast::http;

constexpr auto kNone = std::optional<Coding>();

TEST(AcceptEncoding, ChoosesByQualityThenByTheServersOrder) {
  const std::vector<Coding> all{Coding::Br, Coding::Gzip, Coding::Zstd};
  const std::vector<Coding> gzip_first{Coding::Gzip, Coding::Br};
  const std::vector<Coding> gzip_only{Coding::Gzip};
  const struct {
    std::vector<const char*> lines;  // one Accept-Encoding field per element
    const std::vector<Coding>& available;
    std::optional<Coding> chosen;
  } cases[] = {
      {{}, all, kNone},  // no header: the file's own bytes
      {{""}, all, kNone},
      {{"gzip"}, all, Coding::Gzip},
      {{"gzip, deflate, br, zstd"}, all, Coding::Br},  // a tie: the server's order
      {{"gzip, br"}, gzip_first, Coding::Gzip},
      {{"br;q=0.5, gzip"}, all, Coding::Gzip},
      {{" gzip ; q=0.8 , zstd;Q=0.9"}, all, Coding::Zstd},
      {{"br;q=0, gzip;q=0"}, all, kNone},  // q=0 refuses
      {{"br;q=0.0, gzip;q=0.000"}, all, kNone},
      {{"gzip;q=0.001"}, all, Coding::Gzip},
      {{"*"}, all, Coding::Br},
      {{"*;q=0.5, gzip"}, all, Coding::Gzip},
      {{"*, br;q=0"}, all, Coding::Gzip},
      {{"*;q=0"}, all, kNone},
      {{"identity"}, all, kNone},
      {{"identity;q=0, gzip"}, all, Coding::Gzip},
      {{"gzip;q=0.5, identity"}, all, kNone},  // identity named with a higher q
      {{"gzip, identity;q=0.5"}, all, Coding::Gzip},
      {{"gzip;q=0.5, identity;q=0.5"}, all, Coding::Gzip},  // a tie goes to the smaller bytes
      {{"GZIP"}, all, Coding::Gzip},
      {{"x-gzip"}, all, Coding::Gzip},
      {{"deflate, compress"}, all, kNone},
      {{"br"}, gzip_only, kNone},
      {{"gzip;q=1.5, br;q=0.2"}, all, Coding::Br},  // an invalid q drops its element
      {{"gzip;q=abc"}, all, kNone},
      {{"gzip;q=0.1234"}, all, kNone},
      {{"gzip;q="}, all, kNone},
      {{"gzip;level=9"}, all, Coding::Gzip},  // other parameters are ignored
      {{",,gzip,,"}, all, Coding::Gzip},
      {{"gzip", "br;q=0.9"}, all, Coding::Gzip},  // every line counts
      {{"gzip;q=0.5", "zstd"}, all, Coding::Zstd},
  };
  for (const auto& c : cases) {
    http::request_header<> request;
    std::string shown;
    for (const char* line : c.lines) {
      request.insert(http::field::accept_encoding, line);
      shown += std::string("[") + line + "]";
    }
    EXPECT_EQ(choose_coding(request, c.available), c.chosen) << shown;
  }
}

}  // namespace
}  // namespace tvcr::spa
