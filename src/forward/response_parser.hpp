#pragma once
// HTTP/1 response framing for the upstream connections: Beast's parser does the framing
// (length, chunked coding, read to the end, bodiless statuses); the final head goes to the
// sink once, as the status and its fields (their texts copied as Beast reports them), and the
// body in the pieces found in the input, without a copy. A paused piece is offered again whole.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "forward/transfer_seam.hpp"
#include "http/field_list.hpp"

namespace tvcr::forward {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // Why put() stopped short of an error of the message itself.
  enum class Stop { None, Refused, Paused, BadVersion };

  // A head's field texts and the views of them handed up; they outlive parsers to keep their
  // capacity.
  // A head's field texts, copied as they come, and the views handed up once it is whole; it
  // outlives parsers to keep its room.
  using Scratch = tvcr::http::FieldList;
  // Interim heads are not handed to the sink.
  ResponseParser(AnswerSink& sink, Scratch& scratch, std::size_t head_limit, bool bodiless);

  Stop stop() const { return stop_; }
  unsigned status() const { return status_; }
  // The final answer has no body, by its status or by our method (HEAD), whatever its head says.
  bool bodiless() const { return skip() || status_ == 204 || status_ == 304; }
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
  void count(std::size_t bytes, boost::beast::error_code& ec);

  AnswerSink& sink_;
  Scratch& scratch_;
  Stop stop_ = Stop::None;
  unsigned status_ = 0;
  // The head's size as its lines would have it (status line, "name: value\r\n" each, the empty
  // line): Beast's own limit leaves the status line out, and an HTTP/2 head is counted alike.
  std::size_t head_limit_;
  std::size_t head_bytes_ = 0;
};

}  // namespace tvcr::forward
