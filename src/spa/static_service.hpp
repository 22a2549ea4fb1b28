#pragma once
// The single-page static service: files of the working copy, with the index fallback.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "core/unique_fd.hpp"

namespace tvcr::spa {

using RequestHead = boost::beast::http::request_header<>;

// The decided answer. Reused per connection, so its strings keep their capacity.
struct Reply {
  unsigned status = 200;
  // Header lines rendered as "Name: value\r\n", without Content-Length.
  std::string fields;
  // The body: text_body when file is not open, else `length` bytes of `file` from `offset`.
  std::string text_body;
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  void clear();
};

class StaticService {
 public:
  // Resolves the root to its canonical path and opens it.
  StaticService(std::string root, std::string index_file);
  StaticService(StaticService&&) noexcept;
  StaticService& operator=(StaticService&&) noexcept;
  ~StaticService();

  // Decides the answer for one request; HEAD gets the same reply as GET (the connection
  // leaves out the body). Opens files on the calling thread.
  void handle(const RequestHead& request, Reply& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvcr::spa
