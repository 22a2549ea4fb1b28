#pragma once
// HTTP/1 response framing for the upstream connections: Beast's parser does the framing
// (length, chunked coding, read to the end, bodiless statuses); the final head goes to the
// listener once, as the status and views of its fields into the bytes given, and the body in the
// pieces found in the input, without a copy.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/transfer_seam.hpp"

namespace tvcr::forward {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  class Listener {
   public:
    // The final head (an interim one is not handed up). False refuses the answer.
    virtual bool on_head(const UpstreamHead& head) = 0;
    // Body bytes; returns how many were taken (fewer than offered pauses the parser), or
    // nothing to refuse the answer.
    virtual std::optional<std::size_t> on_body(std::string_view data) = 0;

   protected:
    ~Listener() = default;
  };

  // Why put() stopped short of an error of the message itself.
  enum class Stop { None, Refused, Paused, BadVersion };

  // The buffers hold a head's fields and the texts of those that cannot stay views into the bytes
  // given; they outlive parsers to keep their capacity.
  struct Scratch {
    std::vector<HeadField> fields;
    std::string kept;  // kept fields' names and values, one after another
    struct Kept {
      std::size_t field, offset;  // the name at offset, its value right after it
    };
    std::vector<Kept> kept_fields;
  };
  ResponseParser(Listener& listener, Scratch& scratch, std::size_t head_limit, bool bodiless);

  // Beast's put, remembering where the bytes are: a field's value found elsewhere was put
  // together from folded lines by Beast, in a buffer of its own that the next one reuses. Fields
  // of a head not yet whole are kept before put returns, since the caller may then move or reuse
  // the bytes Beast has gone past.
  std::size_t put(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

  Stop stop() const { return stop_; }
  unsigned status() const { return status_; }
  void clear_stop() { stop_ = Stop::None; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::beast::error_code&) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t body(boost::beast::string_view data, boost::beast::error_code& ec);
  void keep(std::size_t field);
  void keep_fields_so_far();
  void count(std::size_t bytes, boost::beast::error_code& ec);

  Listener& listener_;
  Scratch& scratch_;
  const char* input_begin_ = nullptr;
  const char* input_end_ = nullptr;
  std::size_t fields_kept_ = 0;  // fields before this one no longer point into the input
  Stop stop_ = Stop::None;
  unsigned status_ = 0;
  // The head's size as its lines would have it (status line, "name: value\r\n" each, the empty
  // line): Beast's own limit leaves the status line out, and an HTTP/2 head is counted alike.
  std::size_t head_limit_;
  std::size_t head_bytes_ = 0;
};

}  // namespace tvcr::forward
