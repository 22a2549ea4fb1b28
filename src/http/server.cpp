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
#include <memory>
#include <thread>
#include <vector>

#include "core/fatal.hpp"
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
  AcceptLoop(UniqueFd listen_fd, std::vector<std::unique_ptr<Worker>>& workers)
      : workers_(workers),
        acceptor_(context_),
        signals_(context_, SIGTERM, SIGINT, SIGQUIT),
        pause_(context_),
        deadline_(context_),
        poll_(context_) {
    acceptor_.assign(boost::asio::ip::tcp::v4(), listen_fd.release());
  }

  void run() {
    set_thread_name("tvcr-accept");
    do_wait_signal();
    do_accept();
    context_.run();
  }

 private:
  void do_wait_signal() {
    signals_.async_wait([this](boost::system::error_code ec, int number) {
      if (!ec) on_signal(number);
    });
  }

  void on_signal(int number) {
    if (number == SIGTERM) {
      log::info(log::target::http_server, "SIGTERM received; starting graceful shutdown");
      if (!stopping_) begin_graceful();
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
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

  void do_accept() {
    if (stopping_) return;
    acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                         [this](boost::system::error_code ec) {
                           if (ec || stopping_) return;
                           on_acceptable();
                         });
  }

  void on_acceptable() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      Worker* worker = next_worker();
      if (!worker) return pause();  // every worker is full
      sockaddr_in peer{};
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
      worker->adopt(UniqueFd(fd), ntohl(peer.sin_addr.s_addr));
    }
    do_accept();
  }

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

  void pause() {
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([this](boost::system::error_code ec) {
      if (!ec) do_accept();
    });
  }

  std::vector<std::unique_ptr<Worker>>& workers_;
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer pause_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer poll_;
  std::size_t next_ = 0;
  bool stopping_ = false;
};

std::string address_text(std::uint16_t port) {
  return fmt::format("0.0.0.0:{}", port);
}

}  // namespace

Status run_server(BoundSocket socket, std::size_t workers, const AppFactory& factory) {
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
  const std::uint16_t port = socket.port;
  // The signal handlers are in place before the line that tells the world we are listening.
  AcceptLoop accept(std::move(socket.fd), pool);
  const std::string address = address_text(port);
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
