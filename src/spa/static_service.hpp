#pragma once
// The single-page static service: files of the working copy, with the index fallback.
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/unique_fd.hpp"
#include "spa/catalogue.hpp"
#include "spa/root_dir.hpp"
#include "spa/static_index.hpp"

namespace tvcr::spa {

using RequestHead = boost::beast::http::request_header<>;

// The decided answer. Reused per connection, so its strings keep their capacity.
//
// The connection writes the status line, then `fields`, then the Content-Length of
// content_length() (none on a 304), then its own Date and Connection lines. The body is
// `length` bytes from `offset` of the file when there is one, else body(). A HEAD request gets
// the same reply as a GET and the connection leaves the body out; a 304 has no body.
struct Reply {
  unsigned status = 200;
  // Header lines rendered as "Name: value\r\n", without Content-Length.
  std::string fields;
  std::string text_body;
  // Bytes the static index holds for the life of the server; the body in place of text_body.
  std::optional<std::string_view> kept_body;
  UniqueFd file;       // opened for this answer
  int kept_file = -1;  // held open by the static index for the life of the server
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool has_file() const { return file.valid() || kept_file >= 0; }
  int file_fd() const { return file.valid() ? file.get() : kept_file; }
  std::string_view body() const { return kept_body.value_or(text_body); }
  std::optional<std::uint64_t> content_length() const {
    if (status == 304) return std::nullopt;
    return has_file() ? length : body().size();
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

// How the service opens a file below its root: RootDir::open, or in tests one that fails the way
// a busy system does.
using OpenBelowRoot = Expected<OpenedFile, int> (*)(const RootDir& root,
                                                    const std::string& relative);
inline Expected<OpenedFile, int> open_below_root(const RootDir& root, const std::string& relative) {
  return root.open(relative);
}

class StaticService {
 public:
  // Resolves the root to its canonical path and opens it. When that fails, an error line is
  // written and every request falls back to the index file. With an index of the same tree
  // (built from the same root, index file and delivery settings), files are taken from it.
  StaticService(std::string root, std::string index_file, DeliveryConfig delivery = {},
                std::shared_ptr<const StaticIndex> index = {},
                OpenBelowRoot open = open_below_root);
  StaticService(StaticService&&) noexcept;
  StaticService& operator=(StaticService&&) noexcept;
  ~StaticService();

  // Decides the answer for one request. Without an index, or for a file past its bounds, opens
  // the file on the calling thread (an open and an fstat); reads nothing. Files are looked up
  // beneath the root: symbolic links inside the root are followed, links that lead out of it
  // name no file. An open that failed for a reason that may pass (no descriptor left) is
  // answered 503 with Retry-After, never taken for a path that names no file.
  void handle(const RequestHead& request, Reply& out);

  // Asks the index whether the tree changed; from the first change on, files are looked up on
  // disk. Called once per turn of the worker's loop, before the turn's requests are handled.
  void check_tree();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvcr::spa
