/*
 * Runs HTTP/2 connections to upstream origins and the set that owns them. Bytes read go into the
 * session, which calls the streams' listeners; what the session then has to send leaves in a
 * posted flush. Calls that feed or steer the session end in after_io, which reports freed stream
 * places, tracks idleness, wakes transfers waiting for the protocol and asks for a sweep once the
 * connection is finished. Connections are removed in the sweep, run by a timer or a posted
 * request, so one is not destroyed beneath its own handler.
 */
#include "forward/h2_connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/fatal.hpp"

namespace tvcr::forward {

H2Connection::H2Connection(H2Connections& owner, std::string origin, ConnectionPtr conn)
    : owner_(owner), origin_(std::move(origin)), conn_(std::move(conn)), lifeline_(this) {
  // The session's output may move while a write of it is under way: only the TLS write, which
  // copies what it is given into records, is safe with that.
  if (!conn_->tls()) fatal("HTTP/2", "an HTTP/2 connection needs TLS beneath it");
  flush();  // the preface and our settings
  read_more();
}

H2Connection::~H2Connection() {
  lifeline_.cut();  // before the connection goes, which completes the pending read
}

bool H2Connection::usable(bool with_body) const {
  // False until the SETTINGS come, but open() asks only the session, so the transfer that opened
  // the connection can already put its stream on it.
  return settled_ && !failed_ && !full_ && session_.usable() &&
         (!with_body || session_.send_window_open());
}

H2Session::Opened H2Connection::open(const H2Request& request, H2StreamListener& listener) {
  const auto opened = in_session([&] { return session_.open(request, listener); });
  // Stays set until after_io sees the stream count drop; otherwise usable() would keep offering a
  // connection that has just turned a stream away.
  if (opened.result == H2Session::Open::NotNow) full_ = true;
  after_io();
  return opened;
}

void H2Connection::cancel(H2StreamId stream) {
  in_session([&] { session_.cancel(stream); });
  after_io();
}

void H2Connection::resume_upload(H2StreamId stream) {
  in_session([&] { session_.resume_upload(stream); });
  after_io();
}

void H2Connection::resume_body(H2StreamId stream) {
  in_session([&] { session_.resume_body(stream); });
  after_io();
}

bool H2Connection::idle_since(std::chrono::steady_clock::time_point& since) const {
  if (!session_.idle()) return false;
  since = idle_since_;
  return true;
}

void H2Connection::retire_if_old(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::duration lifetime) {
  // The graceful close makes the session unusable, so later sweeps do not queue a second GOAWAY.
  if (now - conn_->born >= lifetime && session_.usable()) {
    in_session([&] { session_.close_gracefully(); });
    after_io();
  }
}

void H2Connection::flush_soon() {
  if (flush_posted_ || writing_ || failed_ || !session_.wants_write()) return;
  flush_posted_ = true;
  boost::asio::post(conn_->socket().get_executor(), [ticket = lifeline_.ticket()] {
    H2Connection* self = ticket.get();
    if (self == nullptr) return;
    // Cleared before the flush, so that output made due from here on can post the next one.
    self->flush_posted_ = false;
    self->flush();
  });
}

// Writes what the session has due, one piece at a time.
void H2Connection::flush() {
  // One write at a time: output_sent() advances by the size of the finished write, so two
  // overlapping writes would send the same bytes twice.
  if (writing_ || failed_ || in_session_ > 0 || !session_.wants_write()) return;
  const auto out = in_session([&] { return session_.output(); });
  if (out.empty()) return;
  writing_ = true;
  write_started_ = std::chrono::steady_clock::now();
  const boost::asio::const_buffer piece(out.data(), out.size());
  // The size travels with the handler because the completion reports only an error code.
  conn_->async_write(std::span(&piece, 1), [ticket = lifeline_.ticket(), size = out.size()](
                                               const boost::system::error_code& ec) {
    if (auto* self = ticket.get()) self->on_written(ec, size);
  });
}

void H2Connection::abandon() {
  // Set before the session ends its streams: a listener that calls back in then finds the
  // connection unusable, and nothing more is flushed.
  failed_ = true;
  conn_->reset();
  in_session([&] { session_.receive_end(); });
  after_io();
}

void H2Connection::on_written(const boost::system::error_code& ec, std::size_t n) {
  writing_ = false;
  if (ec) {
    failed_ = true;
    in_session([&] {
      session_.receive_end(io_error_text(ec));
    });  // every stream hears the connection failed
    return after_io();
  }
  in_session([&] { session_.output_sent(n); });
  after_io();
}

void H2Connection::read_more() {
  conn_->async_read_some(
      boost::asio::buffer(in_),
      [ticket = lifeline_.ticket()](const boost::system::error_code& ec, std::size_t n) {
        if (auto* self = ticket.get()) self->on_read(ec, n);
      });
}

void H2Connection::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    failed_ = true;
    // A plain end of file passes no text, so the session picks the reason itself, such as a
    // missing preface or an earlier GOAWAY.
    const std::string why = ec == boost::asio::error::eof ? std::string() : io_error_text(ec);
    in_session([&] { session_.receive_end(why); });
    return after_io();
  }
  in_session([&] { session_.receive(std::as_bytes(std::span(in_.data(), n))); });
  after_io();
  if (!failed_ && !session_.finished()) read_more();
}

void H2Connection::after_io() {
  const std::size_t streams = session_.open_streams();
  // The net drop since the last call: 5 streams before and 3 now give 2 ended. The new count is
  // stored before the owner is told, so a nested call compares with the current one.
  const std::size_t ended = streams < streams_ ? streams_ - streams : 0;
  streams_ = streams;
  if (ended > 0) {
    full_ = false;
    if (usable()) owner_.stream_room(origin_, ended);
  }
  // Only the first call that finds the session idle sets the time; later ones keep it, so idleness
  // is measured from its start.
  if (session_.idle() && idle_since_ == std::chrono::steady_clock::time_point{}) {
    idle_since_ = std::chrono::steady_clock::now();
  } else if (!session_.idle()) {
    idle_since_ = {};
  }
  flush_soon();
  if (!settled_ && (session_.settled() || finished())) {
    // Set before the waiters are called, so that usable() can already offer them this connection.
    // A connection that finished unsettled comes here too, or its waiters would hang on it.
    settled_ = true;
    owner_.opened(this);  // the transfers that waited for it look again
  }
  // Posted rather than done here, since the sweep destroys this object while its callers are still
  // running.
  if (finished()) owner_.retire_soon();
}

H2Connections::H2Connections(UpstreamPool& pool, std::chrono::steady_clock::duration write_stall,
                             std::chrono::steady_clock::duration settle_limit)
    : pool_(pool),
      write_stall_(write_stall),
      settle_limit_(settle_limit),
      sweep_timer_(pool.context()),
      lifeline_(this) {}

H2Connections::~H2Connections() {
  lifeline_.cut();
}

H2Connection* H2Connections::usable(std::string_view origin, bool with_body) {
  // The most recent first: older ones are nearer their lifetime.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if ((*it)->origin() == origin && (*it)->usable(with_body)) return it->get();
  }
  return nullptr;
}

H2Connection& H2Connections::adopt(std::string_view origin, ConnectionPtr conn,
                                   const void* opener) {
  connections_.push_back(
      std::make_unique<H2Connection>(*this, std::string(origin), std::move(conn)));
  H2Connection& connection = *connections_.back();
  // The entry is handed from the opener to the connection, whose after_io later calls opened()
  // with its own address.
  for (Opening& o : openings_) {
    if (o.opener == opener) o.opener = &connection;
  }
  if (!sweep_armed_) arm_sweep();
  return connection;
}

void H2Connections::retire_soon() {
  boost::asio::post(pool_.context(), [ticket = lifeline_.ticket()] {
    if (auto* self = ticket.get()) self->sweep();
  });
}

void H2Connections::opening(std::string_view origin, const void* opener) {
  openings_.push_back(Opening{std::string(origin), opener, {}});
}

void H2Connections::opened(const void* opener) {
  const auto it = std::find_if(openings_.begin(), openings_.end(),
                               [&](const Opening& o) { return o.opener == opener; });
  if (it == openings_.end()) return;
  // The list is taken out and the entry erased first: a waiter that looks again may change
  // openings_, which would invalidate the iterator. An unknown opener is ignored, so repeated
  // calls do no harm.
  std::vector<Waiter*> waiters = std::move(it->waiters);
  openings_.erase(it);
  for (Waiter* waiter : waiters) waiter->on_origin_known();
}

bool H2Connections::wait_for_opening(std::string_view origin, Waiter& waiter) {
  std::size_t limit = 0;
  for (const auto& c : connections_) {
    if (c->origin() == origin) limit = std::max(limit, c->stream_limit());
  }
  for (Opening& o : openings_) {
    // The opener's own stream goes on its connection first.
    if (o.origin != origin || (limit != 0 && o.waiters.size() + 1 >= limit)) continue;
    o.waiters.push_back(&waiter);
    return true;
  }
  return false;
}

void H2Connections::stop_waiting(Waiter& waiter) {
  // Entries hold bare pointers, so a waiter must be taken out before it is destroyed.
  for (Opening& o : openings_) std::erase(o.waiters, &waiter);
}

void H2Connections::arm_sweep() {
  sweep_armed_ = true;
  sweep_timer_.expires_after(std::chrono::seconds(1));
  sweep_timer_.async_wait([ticket = lifeline_.ticket()](const boost::system::error_code& ec) {
    auto* self = ticket.get();
    if (ec || self == nullptr) return;
    // Cleared first, so that the sweep can arm the timer again.
    self->sweep_armed_ = false;
    self->sweep();
  });
}

// Stalled connections, and ones whose upstream never sent its SETTINGS, are given up; finished ones
// go; idle ones past the idle time are closed; old ones stop taking streams. Each that goes gives
// its place back to the pool.
void H2Connections::sweep() {
  const auto now = std::chrono::steady_clock::now();
  // Collected first: their streams' listeners may open connections (a retry) while they fail.
  std::vector<H2Connection*> stalled;
  for (const auto& c : connections_) {
    if (!c->finished() &&
        (c->write_stalled(now, write_stall_) || c->unsettled_past(now, settle_limit_))) {
      stalled.push_back(c.get());
    }
  }
  // The pointers stay good even if a listener adds a connection meanwhile: the vector may move its
  // owners but not the connections, and abandon() only posts the removal.
  for (H2Connection* c : stalled) c->abandon();
  std::erase_if(connections_, [&](std::unique_ptr<H2Connection>& c) {
    std::chrono::steady_clock::time_point since;
    // An unset time means after_io has not yet noted the idleness; taken as a real time, it would
    // look far past the limit.
    const bool idle_too_long = c->idle_since(since) && since != decltype(since){} &&
                               now - since >= pool_.limits().max_idle;
    if (!c->finished() && !idle_too_long) {
      c->retire_if_old(now, pool_.limits().max_lifetime);
      return false;
    }
    opened(c.get());  // whoever still waits for its SETTINGS looks elsewhere
    pool_.release();
    return true;
  });
  // With no connections left the timer rests until adopt() arms it again. A posted sweep may find
  // it already armed and leaves it so.
  if (!connections_.empty() && !sweep_armed_) arm_sweep();
}

}  // namespace tvcr::forward
