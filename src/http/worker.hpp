#pragma once
// One worker thread: its own event loop, application, connections, timers and blocking pool.
// Only the accept thread talks to it from outside, through adopt() and the stop calls.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_date.hpp"
#include "core/unique_fd.hpp"
#include "http/application.hpp"
#include "http/blocking_pool.hpp"
#include "http/connection_limits.hpp"
#include "http/deadline_list.hpp"
#include "http/request.hpp"

namespace tvcr::http {

class Connection;

inline constexpr std::size_t kMaxConnectionsPerWorker = 25'600;
inline constexpr std::size_t kReadBufferSize = 16 * 1024;
inline constexpr std::size_t kFileChunk = 65'536;
// Most file bytes one connection sends in one turn of the loop.
inline constexpr std::size_t kFileTurn = 512 * 1024;
// Files up to this size are read and sent together with the head in one call.
inline constexpr std::size_t kInlineFile = 16 * 1024;

// Request-head buffers lent to connections while a request is being read; idle connections
// hold none. (Keeping them across keep-alive waits bought nothing measurable: Asio pays one
// extra system call per read either way, a speculative recv or an epoll_ctl.)
class BufferPool {
 public:
  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    if (b && free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 8;
  std::vector<std::unique_ptr<char[]>> free_;
};

class Worker {
 public:
  Worker(unsigned index, const AppFactory& factory, ConnectionLimits limits = {});
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  void start();
  // From the accept thread: hands over an accepted socket.
  void adopt(UniqueFd socket, std::uint32_t peer_ipv4);
  std::size_t connection_count() const { return count_.load(std::memory_order_relaxed); }
  // Stop accepting work: idle connections close now, busy ones after their response; the loop
  // ends when the last connection is gone.
  void drain();
  // Drop everything at once.
  void stop_now();
  void join();
  // True once the worker's loop has ended and its connections are gone.
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // The rest is for connections, on the worker's thread.
  boost::asio::io_context& context() { return context_; }
  Application& app() { return *app_; }
  BufferPool& buffers() { return buffers_; }
  RequestPool& requests() { return requests_; }
  BlockingPool& blocking() { return *blocking_; }
  std::string_view date() { return date_.now(); }
  DeadlineList& idle_deadlines() { return idle_deadlines_; }
  DeadlineList& linger_deadlines() { return linger_deadlines_; }
  DeadlineList& send_deadlines() { return send_deadlines_; }
  const ConnectionLimits& limits() const { return limits_; }
  // The connection whose code runs now: the one that ends if that code throws.
  void set_current(Connection* connection) { current_ = connection; }
  bool draining() const { return draining_; }
  // Scratch space reused by every response; valid until the worker's loop runs again.
  std::string& head_scratch() { return head_scratch_; }
  // The relayed fields of an answer head while it is rendered.
  std::string& fields_scratch() { return fields_scratch_; }
  spa::Reply& reply_scratch() { return reply_scratch_; }
  char* chunk_scratch() { return chunk_scratch_.get(); }
  // A connection is finished with: destroyed now (no handler of it is pending).
  void destroy(Connection& connection);
  // A request began: the worker is not quiet.
  void note_activity() { ++activity_; }
  // Memory went back to the allocator; the heap is trimmed once the worker has been quiet.
  void note_release();

 private:
  void run();
  void on_adopt(UniqueFd socket, std::uint32_t peer_ipv4);
  void on_drain();
  void close_all();
  void run_loop();
  void do_wait_quiet();

  unsigned index_;
  const AppFactory& factory_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> finished_{false};

  std::unique_ptr<Application> app_;
  std::unique_ptr<BlockingPool> blocking_;
  BufferPool buffers_;
  RequestPool requests_;
  HttpDateCache date_;
  DeadlineList idle_deadlines_;
  DeadlineList linger_deadlines_;
  DeadlineList send_deadlines_;
  ConnectionLimits limits_;
  Connection* current_ = nullptr;
  boost::asio::steady_timer trim_timer_;
  bool trim_pending_ = false;
  std::uint64_t activity_ = 0;
  std::uint64_t activity_seen_ = 0;
  bool draining_ = false;
  std::string head_scratch_;
  std::string fields_scratch_;
  spa::Reply reply_scratch_;
  std::unique_ptr<char[]> chunk_scratch_;
  std::list<Connection> connections_;
};

}  // namespace tvcr::http
