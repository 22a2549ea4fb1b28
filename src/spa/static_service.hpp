#pragma once
// The single-page static service: files of the working copy, with the index fallback.
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "spa/catalogue.hpp"

namespace tvcr::spa {

using RequestHead = boost::beast::http::request_header<>;

// The decided answer. Reused per connection, so its strings keep their capacity.
//
// The connection writes the status line, then `fields`, then the Content-Length of
// content_length() (none on a 304), then its own Date and Connection lines. The body is
// text_body when `file` is not open, else `length` bytes of `file` from `offset`. A HEAD request
// gets the same reply as a GET and the connection leaves the body out; a 304 has no body.
struct Reply {
  unsigned status = 200;
  // Header lines rendered as "Name: value\r\n", without Content-Length.
  std::string fields;
  std::string text_body;
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool has_file() const { return file.valid(); }
  std::optional<std::uint64_t> content_length() const {
    if (status == 304) return std::nullopt;
    return has_file() ? length : text_body.size();
  }
  void clear();
};

inline constexpr std::string_view kLogTarget = "tal_vessa_console_runner::spa";

// The opt-in delivery features. Empty, every answer is as without them.
struct DeliveryConfig {
  // Entity tags and variants learnt at start-up, shared read-only by every worker.
  std::shared_ptr<const Catalogue> catalogue;
  // Path prefixes ("/assets/") whose files never change under their names: they are cached for
  // a year, and a path under one that names no file is answered 404 rather than the index.
  std::vector<std::string> immutable;
};

class StaticService {
 public:
  // Resolves the root to its canonical path and opens it. When that fails, an error line is
  // written and every request falls back to the index file.
  StaticService(std::string root, std::string index_file, DeliveryConfig delivery = {});
  StaticService(StaticService&&) noexcept;
  StaticService& operator=(StaticService&&) noexcept;
  ~StaticService();

  // Decides the answer for one request. Opens files on the calling thread (an open and an fstat
  // per file); reads nothing. Files are looked up beneath the root: symbolic links inside the
  // root are followed, links that lead out of it name no file.
  void handle(const RequestHead& request, Reply& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvcr::spa
