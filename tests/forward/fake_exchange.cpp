/*
 * Plays the browser's side of one HTTP exchange: calls from the forwarder are checked against the
 * current phase, recorded in public fields, and completed through the io_context. An answer goes
 * from Open to Streaming with start_response, to Writing and back with write_body, then to
 * Finishing and Ended; body reads are tracked apart from it, by reading_. Completions are posted,
 * so a test has to run the context, as run_until does. Queued handlers share the alive flag and
 * check it before touching the object.
 */
#include "fake_exchange.hpp"

#include <boost/asio/post.hpp>
#include <cstring>

namespace tvcr::forward::testing {

namespace asio = boost::asio;

FakeExchange::FakeExchange(asio::io_context& context, http::RequestHead head)
    : context_(context), head_(std::move(head)), write_timer_(context) {}

// Clears the flag first: handlers still queued on the context can outlive this object, and they
// return on seeing false.
FakeExchange::~FakeExchange() {
  *alive_ = false;
  listener_.reset();
}

void FakeExchange::set_body(std::vector<std::string> pieces) {
  has_body_ = !pieces.empty();
  // Past the last piece this gives an empty string, which read_body reports as zero bytes.
  next_piece_ = [pieces = std::move(pieces)](std::size_t n) {
    return n < pieces.size() ? pieces[n] : std::string();
  };
}

void FakeExchange::set_body_generator(std::function<std::string(std::size_t)> next) {
  has_body_ = true;
  next_piece_ = std::move(next);
}

// With pieces = 2, the first two pieces are read in full and the fetch of a third completes with
// ec and no bytes.
void FakeExchange::set_body_error_after(std::size_t pieces, std::error_code ec) {
  error_after_ = pieces;
  error_ = ec;
}

bool FakeExchange::accept(const char* call, bool allowed) {
  if (!allowed || ended_) ignored.emplace_back(call);
  return allowed && !ended_;
}

template <class Call>
void FakeExchange::deliver(Call call) {
  // Posted rather than called, so the listener is not re-entered from its own call. *alive is
  // tested first because the other two conditions read members.
  asio::post(context_, [this, alive = alive_, call = std::move(call)] {
    if (*alive && !ended_ && listener_) call(*listener_);
  });
}

void FakeExchange::read_body(asio::mutable_buffer into) {
  if (!accept("read_body", !reading_)) return;
  std::error_code ec;
  std::size_t n = 0;
  // A new piece is fetched once the current one is used up: 10 bytes read through a 4-byte buffer
  // arrive as 4, 4 and 2.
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
  reading_ = true;
  deliver([this, ec, n](http::ExchangeListener& l) {
    reading_ = false;
    l.on_body_read(ec, n);
  });
}

ResponseHead browser_head(unsigned status, std::span<const http::HeadField> fields) {
  ResponseHead out;
  out.result(status);
  for (const http::HeadField& f : fields) {
    if (http::relayed_as(f.name, f.value) == http::RelayedAs::Dropped) continue;
    // insert keeps repeated names, such as several set-cookie fields, where set would replace
    // them.
    out.insert(f.name, f.value);
  }
  return out;
}

// Like the connection: the head is taken at once and needs no completion.
void FakeExchange::start_response(unsigned status, std::span<const http::HeadField> fields) {
  if (!accept("start_response", phase_ == Phase::Open)) return;
  head = browser_head(status, fields);
  phase_ = Phase::Streaming;
}

void FakeExchange::write_body(asio::const_buffer data) {
  if (!accept("write_body", phase_ == Phase::Streaming)) return;
  phase_ = Phase::Writing;
  body.append(static_cast<const char*>(data.data()), data.size());
  ++writes;
  complete_write();
}

void FakeExchange::complete_write() {
  auto written = [this](http::ExchangeListener& l) {
    phase_ = Phase::Streaming;
    l.on_written({});
  };
  if (write_delay.count() > 0) {
    write_timer_.expires_after(write_delay);
    // Destroying the timer also completes this wait, with an error; alive is false by then, so the
    // code can be ignored.
    write_timer_.async_wait([this, alive = alive_, written](const boost::system::error_code&) {
      if (*alive && !ended_ && listener_) written(*listener_);
    });
    return;
  }
  deliver(written);
}

void FakeExchange::finish(boost::asio::const_buffer last) {
  if (!accept("finish", phase_ == Phase::Streaming)) return;
  body.append(static_cast<const char*>(last.data()), last.size());
  finished = true;
  phase_ = Phase::Finishing;
  deliver([this](http::ExchangeListener& l) {
    // The last listener call: the exchange has ended when it runs.
    ended_ = true;
    l.on_written({});
    end();
  });
}

void FakeExchange::fail(std::string_view error) {
  if (!accept("fail", true)) return;
  failed = std::string(error);
  end();
}

void FakeExchange::respond(unsigned status, std::string_view content_type, std::string b) {
  if (!accept("respond", phase_ == Phase::Open)) return;
  responded_status = status;
  responded_type = std::string(content_type);
  responded_body = std::move(b);
  end();
}

// Unlike the completions this calls the listener directly. ended_ is set before, so calls made
// from on_cancelled are ignored.
void FakeExchange::cancel() {
  if (ended_) return;
  ended_ = true;
  if (listener_) listener_->on_cancelled();
  end();
}

void FakeExchange::end() {
  ended_ = true;
  phase_ = Phase::Ended;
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
    // A context that ran out of work stays stopped, and would return at once until restarted.
    context.restart();
    context.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tvcr::forward::testing
