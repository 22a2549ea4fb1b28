/*
 * Runs the server from start to stop. run_server builds the workers and an AcceptLoop over the
 * bound socket, starts the worker threads and the accept thread, and blocks until they are joined.
 * The accept thread has an event loop of its own, where accepting, signals, timers and heartbeats
 * take turns, so stopping_ and next_ need no lock. Accepted sockets leave it through
 * Worker::adopt. SIGTERM drains the workers and polls until they have finished, while SIGINT or
 * SIGQUIT stops them at once; both paths end by stopping the accept loop, which lets run_server go
 * on to join the workers.
 */
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/fatal.hpp"
#include "http/heartbeat.hpp"
#include "http/worker.hpp"
#include "log/log.hpp"

namespace tvcr::http {

using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownTimeout = 30s;
constexpr auto kAcceptPause = 50ms;
constexpr auto kStopPoll = 20ms;
constexpr int kAcceptBatch = 64;

class AcceptLoop {
 public:
  AcceptLoop(BoundSocket socket, std::vector<std::unique_ptr<Worker>>& workers,
             const ServerEvents& events)
      : workers_(workers),
        events_(events),
        address_(std::move(socket.address)),
        acceptor_(context_),
        signals_(context_, SIGTERM, SIGINT, SIGQUIT),
        pause_(context_),
        deadline_(context_),
        poll_(context_),
        alive_timer_(context_),
        heartbeat_(context_, worker_loops(workers)) {
    // release() gives the descriptor up to acceptor_, which closes it in stop_accepting.
    acceptor_.assign(socket.ipv6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(),
                     socket.fd.release());
  }

  void run() {
    set_thread_name("tvcr-accept");
    // The handlers are installed (by signals_), so this thread may take the stop signals now;
    // one that arrived earlier is delivered at once.
    const sigset_t stop = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    do_wait_signal();
    do_accept();
    start_supervision();
    // The pending signal wait keeps this loop alive even while accepting is paused; it ends when a
    // shutdown path calls context_.stop().
    context_.run();
  }

 private:
  void do_wait_signal() {
    signals_.async_wait([this](boost::system::error_code ec, int number) {
      if (!ec) on_signal(number);
    });
  }

  static std::vector<boost::asio::io_context*> worker_loops(
      std::vector<std::unique_ptr<Worker>>& workers) {
    std::vector<boost::asio::io_context*> loops;
    loops.reserve(workers.size());
    for (auto& w : workers) loops.push_back(&w->context());
    return loops;
  }

  // The first heartbeat round shows that every worker's loop runs: that is readiness. Later
  // rounds, one per tick, show that none is stuck.
  void start_supervision() {
    if (!events_.ready && !events_.alive) return;
    heartbeat_.send([this] {
      // A stop signal can come before the first round completes; ready is then withheld, so it
      // cannot follow stopping.
      if (events_.ready && !stopping_) events_.ready(address_, workers_.size());
    });
    // The default interval of zero turns the ticks off; a timer set to it would expire at once,
    // over and over.
    if (events_.alive && events_.alive_interval.count() > 0) do_alive_tick();
  }

  void do_alive_tick() {
    alive_timer_.expires_after(events_.alive_interval);
    alive_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopping_) return;
      // While a round is unanswered, alive is not called and no new round is sent; the ticks go
      // on, so a late answer resumes the reports.
      if (heartbeat_.answered()) {
        events_.alive();
        heartbeat_.send();
      }
      do_alive_tick();
    });
  }

  // Before the shutdown state is entered, so only the first stop signal is announced.
  void on_stop_signal() {
    if (!stopping_ && events_.stopping) events_.stopping();
    alive_timer_.cancel();
  }

  void on_signal(int number) {
    on_stop_signal();
    if (number == SIGTERM) {
      log::info(log::target::http_server, "SIGTERM received; starting graceful shutdown");
      if (!stopping_) begin_graceful();
      // Waiting again lets SIGINT or SIGQUIT cut the drain short. Another SIGTERM finds stopping_
      // set and starts nothing new.
      do_wait_signal();
      return;
    }
    log::info(log::target::http_server, "{} received; starting forced shutdown",
              number == SIGINT ? "SIGINT" : "SIGQUIT");
    stop_accepting();
    for (auto& w : workers_) w->stop_now();
    context_.stop();
  }

  void begin_graceful() {
    stopping_ = true;
    stop_accepting();
    for (auto& w : workers_) w->drain();
    deadline_.expires_after(kShutdownTimeout);
    deadline_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      // The polling continues after this and ends the accept loop once the stopped workers report
      // that they have finished.
      for (auto& w : workers_) w->stop_now();
    });
    do_poll_stopped();
  }

  void do_poll_stopped() {
    poll_.expires_after(kStopPoll);
    poll_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      for (auto& w : workers_) {
        if (!w->finished()) return do_poll_stopped();
      }
      context_.stop();
    });
  }

  void stop_accepting() {
    // Set first because cancel() cannot recall a pause that has already expired and is queued as a
    // success: its handler still calls do_accept, which returns on this flag.
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

  void do_accept() {
    if (stopping_) return;
    // Waits for readability only; on_acceptable calls accept4 itself, so that one wake-up can take
    // several connections and each descriptor is non-blocking and close-on-exec from the start.
    acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                         [this](boost::system::error_code ec) {
                           if (ec || stopping_) return;
                           on_acceptable();
                         });
  }

  void on_acceptable() {
    // The cap returns control to the event loop after at most 64 attempts, so a flood of
    // connections cannot hold up signals and timers.
    for (int i = 0; i < kAcceptBatch; ++i) {
      Worker* worker = next_worker();
      if (!worker) return pause();  // every worker is full
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or buffers: let some connections end before trying again.
        log::debug(log::target::http_server, "accept failed: {}", SysError::os_text(errno));
        return pause();
      }
      worker->adopt(UniqueFd(fd), peer_ipv4(peer));
    }
    do_accept();
  }

  // Searches from next_ for a worker with room and leaves next_ just past the one chosen. With
  // four workers, next_ at 2 and worker 2 full, it returns worker 3 and next_ becomes 0. Counts
  // rise only through adopt on this thread, before the socket is posted, so a stale reading can be
  // too high but cannot let a worker exceed its limit.
  Worker* next_worker() {
    const std::size_t n = workers_.size();
    for (std::size_t i = 0; i < n; ++i) {
      Worker& w = *workers_[(next_ + i) % n];
      if (w.connection_count() < kMaxConnectionsPerWorker) {
        next_ = (next_ + i + 1) % n;
        return &w;
      }
    }
    return nullptr;
  }

  // Leaves the listening socket unwatched for a while. With connections still queued it stays
  // readable, and waiting on it at once would spin.
  void pause() {
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([this](boost::system::error_code ec) {
      if (!ec) do_accept();
    });
  }

  // IPv4 peers of a dual-stack socket arrive as mapped IPv6 addresses.
  static std::uint32_t peer_ipv4(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
      return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    // Zero stands for a peer without an IPv4 address, such as a native IPv6 one.
    if (peer.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6)) return 0;
    std::uint32_t v4 = 0;
    // A mapped address holds the IPv4 part in its last four bytes, in network order: 7f 00 00 01
    // becomes 0x7f000001.
    std::memcpy(&v4, in6.s6_addr + 12, sizeof v4);
    return ntohl(v4);
  }

  std::vector<std::unique_ptr<Worker>>& workers_;
  // Held by reference like the workers; both outlive this object because run_server joins the
  // accept thread before it returns.
  const ServerEvents& events_;
  std::string address_;
  // Must stay declared ahead of the acceptor, signal set, timers and heartbeat, which are
  // constructed from it and have to be destroyed before it.
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer pause_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer poll_;
  boost::asio::steady_timer alive_timer_;
  Heartbeat heartbeat_;
  std::size_t next_ = 0;
  bool stopping_ = false;
};

}  // namespace

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

Status run_server(BoundSocket socket, std::size_t workers, const AppFactory& factory,
                  const ServerEvents& events) {
  log::info(log::target::http_server, "starting {} workers", workers);
  if (workers > kMaxWorkers) {
    fatal(fmt::format("at most {} workers are possible", kMaxWorkers),
          fmt::format("{} workers requested", workers));
  }
  log::info(log::target::http_server,
            "running on Boost.Asio {}.{}.{} event loops: one accept thread, {} worker threads",
            BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100, workers);
  std::vector<std::unique_ptr<Worker>> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<Worker>(static_cast<unsigned>(i), factory));
  }
  // Copied now because the socket, address included, is moved into the accept loop below, and the
  // log line still needs the text.
  const std::string address = socket.address;
  // The signal handlers are in place before the line that tells the world we are listening.
  AcceptLoop accept(std::move(socket), pool, events);
  log::info(log::target::http_server,
            "starting service: \"tal-vessa-console-runner-http-{}\", workers: {}, listening on: {}",
            address, workers, address);
  for (auto& w : pool) w->start();
  std::thread accept_thread([&accept] { accept.run(); });
  accept_thread.join();
  for (auto& w : pool) w->join();
  return std::nullopt;
}

}  // namespace tvcr::http
