#include "http/worker.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "core/fatal.hpp"
#include "http/connection.hpp"
#include "log/log.hpp"

namespace tvcr::http {

using namespace std::chrono_literals;

namespace {
constexpr std::size_t kBlockingThreads = 2;
constexpr auto kQuietBeforeTrim = 2s;
}  // namespace

Worker::Worker(unsigned index, const AppFactory& factory, ConnectionLimits limits)
    : index_(index),
      factory_(factory),
      // Only this worker's thread touches its sockets and timers; other threads merely post
      // (the accept thread, blocking reads, drain), which keeps the scheduler's lock.
      context_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO),
      idle_deadlines_(context_, limits.head),
      linger_deadlines_(context_, limits.linger),
      send_deadlines_(context_, limits.send),
      limits_(limits),
      trim_timer_(context_) {}

Worker::~Worker() {
  join();
}

void Worker::start() {
  guard_.emplace(context_.get_executor());
  thread_ = std::thread([this] { run(); });
}

void Worker::run() {
  set_thread_name(fmt::format("tvcr-worker-{}", index_));
  chunk_scratch_ = std::make_unique_for_overwrite<char[]>(kFileChunk);
  head_scratch_.reserve(1024);
  blocking_ =
      std::make_unique<BlockingPool>(fmt::format("tvcr-blocking-{}", index_), kBlockingThreads);
  app_ = factory_(context_);
  // Access records of one turn of the loop leave in one write, after the turn's handlers.
  log::hold_lines_on_this_thread(
      [](void* context) {
        boost::asio::post(*static_cast<boost::asio::io_context*>(context),
                          [] { log::flush_held_lines(); });
      },
      &context_);
  run_loop();
  // No blocking job may touch a connection after this point.
  blocking_.reset();
  close_all();
  app_.reset();
  log::hold_lines_on_this_thread(nullptr, nullptr);
  finished_.store(true, std::memory_order_release);
}

void Worker::run_loop() {
  // A handler that throws ends its own connection, never the worker: the loop resumes with
  // everything else it had.
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      log::error(log::target::http_server, "request failed: {}", e.what());
    } catch (...) {
      log::error(log::target::http_server, "request failed: unknown exception");
    }
    Connection* culprit = std::exchange(current_, nullptr);
    if (culprit) culprit->abandon();
  }
}

void Worker::adopt(UniqueFd socket, std::uint32_t peer_ipv4) {
  count_.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(context_, [this, s = std::move(socket), peer_ipv4]() mutable {
    on_adopt(std::move(s), peer_ipv4);
  });
}

void Worker::on_adopt(UniqueFd socket, std::uint32_t peer_ipv4) {
  if (draining_) {
    count_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto it = connections_.emplace(connections_.end(), *this, std::move(socket), peer_ipv4);
  it->start(it);
}

void Worker::destroy(Connection& connection) {
  connections_.erase(connection.self());
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (draining_ && connections_.empty()) return context_.stop();
  note_release();
}

void Worker::note_release() {
  if (trim_pending_) return;
  trim_pending_ = true;
  activity_seen_ = activity_;
  do_wait_quiet();
}

void Worker::do_wait_quiet() {
  trim_timer_.expires_after(kQuietBeforeTrim);
  trim_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    if (activity_ != activity_seen_) {
      // Still busy: what was freed may well be taken again soon.
      activity_seen_ = activity_;
      return do_wait_quiet();
    }
    trim_pending_ = false;
    // Freed chunks stay with the allocator until trimmed; after a burst that is most of it.
    ::malloc_trim(0);
  });
}

void Worker::drain() {
  boost::asio::post(context_, [this] { on_drain(); });
}

void Worker::on_drain() {
  draining_ = true;
  guard_.reset();
  for (auto& connection : connections_) connection.drain();
  if (connections_.empty()) context_.stop();
}

void Worker::stop_now() {
  context_.stop();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::close_all() {
  while (!connections_.empty()) connections_.pop_back();
}

}  // namespace tvcr::http
