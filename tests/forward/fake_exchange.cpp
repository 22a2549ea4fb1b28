#include "fake_exchange.hpp"

#include <boost/asio/post.hpp>
#include <cstring>

namespace tvcr::forward::testing {

namespace asio = boost::asio;

FakeExchange::FakeExchange(asio::io_context& context, http::RequestHead head)
    : context_(context), head_(std::move(head)), write_timer_(context) {}

FakeExchange::~FakeExchange() {
  *alive_ = false;
  listener_.reset();
}

void FakeExchange::set_body(std::vector<std::string> pieces) {
  has_body_ = !pieces.empty();
  next_piece_ = [pieces = std::move(pieces)](std::size_t n) {
    return n < pieces.size() ? pieces[n] : std::string();
  };
}

void FakeExchange::set_body_generator(std::function<std::string(std::size_t)> next) {
  has_body_ = true;
  next_piece_ = std::move(next);
}

void FakeExchange::set_body_error_after(std::size_t pieces, std::error_code ec) {
  error_after_ = pieces;
  error_ = ec;
}

void FakeExchange::read_body(asio::mutable_buffer into) {
  std::error_code ec;
  std::size_t n = 0;
  if (current_pos_ == current_.size()) {
    if (error_after_ && piece_ >= *error_after_) {
      ec = error_;
    } else if (next_piece_) {
      current_ = next_piece_(piece_++);
      current_pos_ = 0;
    } else {
      current_.clear();
      current_pos_ = 0;
    }
  }
  if (!ec) {
    n = std::min(into.size(), current_.size() - current_pos_);
    std::memcpy(into.data(), current_.data() + current_pos_, n);
    current_pos_ += n;
    body_bytes_read += n;
  }
  asio::post(context_, [this, alive = alive_, ec, n] {
    if (*alive && listener_) listener_->on_body_read(ec, n);
  });
}

void FakeExchange::start_response(http::ResponseHead&& h) {
  head = std::move(h);
  asio::post(context_, [this, alive = alive_] {
    if (*alive && listener_) listener_->on_written({});
  });
}

void FakeExchange::write_body(asio::const_buffer data) {
  body.append(static_cast<const char*>(data.data()), data.size());
  ++writes;
  complete_write();
}

void FakeExchange::complete_write() {
  if (write_delay.count() > 0) {
    write_timer_.expires_after(write_delay);
    write_timer_.async_wait([this, alive = alive_](const boost::system::error_code&) {
      if (*alive && listener_) listener_->on_written({});
    });
    return;
  }
  asio::post(context_, [this, alive = alive_] {
    if (*alive && listener_) listener_->on_written({});
  });
}

void FakeExchange::finish() {
  finished = true;
  asio::post(context_, [this, alive = alive_] {
    if (!*alive) return;
    if (listener_) listener_->on_written({});
    end();
  });
}

void FakeExchange::fail(std::string_view error) {
  failed = std::string(error);
  end();
}

void FakeExchange::respond(unsigned status, std::string_view content_type, std::string b) {
  responded_status = status;
  responded_type = std::string(content_type);
  responded_body = std::move(b);
  end();
}

void FakeExchange::cancel() {
  if (listener_) listener_->on_cancelled();
  end();
}

void FakeExchange::end() {
  ended_ = true;
  // Like the connection: the listener is released outside its own calls.
  asio::post(context_, [this, alive = alive_] {
    if (*alive) listener_.reset();
  });
}

http::RequestHead make_head(std::string_view method, std::string_view target,
                            std::vector<std::pair<std::string, std::string>> fields) {
  http::RequestHead head;
  head.method_string(method);
  head.target(target);
  head.version(11);
  for (auto& [name, value] : fields) head.insert(name, value);
  return head;
}

bool run_until(asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    context.restart();
    context.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tvcr::forward::testing
