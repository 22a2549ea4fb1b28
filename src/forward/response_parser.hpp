#pragma once
// HTTP/1 response framing for the upstream connections we speak ourselves: Beast's parser
// does the framing (length, chunked coding, read to the end, bodiless statuses); the head goes
// to the listener line by line, as the head builder takes it, and the body in the pieces
// found in the input, without a copy.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tvcr::forward {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  class Listener {
   public:
    // One line of the head, its line end included; the empty line ends the head. False
    // refuses the answer.
    virtual bool on_head_line(std::string_view line) = 0;
    // Body bytes; returns how many were taken (fewer than offered pauses the parser), or
    // nothing to refuse the answer.
    virtual std::optional<std::size_t> on_body(std::string_view data) = 0;

   protected:
    ~Listener() = default;
  };

  // Why put() stopped short of an error of the message itself.
  enum class Stop { None, Refused, Paused, BadVersion };

  // `line` is where head lines are put together; it outlives parsers to keep its capacity.
  ResponseParser(Listener& listener, std::string& line, std::size_t head_limit, bool bodiless);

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

  void line(boost::beast::error_code& ec);
  std::size_t body(boost::beast::string_view data, boost::beast::error_code& ec);

  Listener& listener_;
  std::string& line_;
  Stop stop_ = Stop::None;
  unsigned status_ = 0;
};

}  // namespace tvcr::forward
