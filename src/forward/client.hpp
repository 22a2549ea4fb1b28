#pragma once
// The handler of "/api/v1/" and a worker's HTTP client: its connection pool (HTTP/1.1
// connections and HTTP/2 ones), the forwards in flight, and a few idle ones whose buffers are
// reused.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_date.hpp"
#include "forward/failure.hpp"
#include "forward/h2_connection.hpp"
#include "forward/tls_context.hpp"
#include "forward/trust_store.hpp"
#include "forward/upstream_pool.hpp"
#include "http/exchange.hpp"
#include "url/url.hpp"

namespace tvcr::forward {

struct ClientConfig {
  // One deadline for the whole exchange: connecting, redirects, both bodies.
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds connect_timeout{5000};
  long max_connections = 100;
  // Pooled connections idle this long are closed, also when no transfer runs to prune them.
  std::chrono::seconds max_idle{15};
  std::chrono::seconds max_lifetime{75};
  // An origin that sent bytes after the end of an answer gets no connection reuse this long.
  std::chrono::milliseconds lie_quarantine{60'000};
  // Idle forwards keep their buffers for reuse. Beyond this many, those that
  // stayed unused for a whole shrink period are freed and the heap is trimmed.
  std::size_t idle_forwards = 8;
  std::chrono::milliseconds shrink_period{1000};
  // For tests only: PEM roots trusted instead of the built-in set. The program never sets it.
  std::optional<std::string> test_trust_pem;
};

class Forward;

class Client final : public http::ApiHandler {
 public:
  Client(boost::asio::io_context& context, url::Url upstream, ClientConfig config = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts relaying one exchange; the listener goes to the connection.
  std::unique_ptr<http::ExchangeListener> start(http::Exchange& exchange) override;

  // For the forwards.
  boost::asio::io_context& context() { return context_; }
  const ClientConfig& config() const { return config_; }
  const url::Url& upstream() const { return upstream_; }
  std::optional<FailureKind> unusable() const { return unusable_; }
  TrustStore& trust() { return trust_; }
  TlsContext& tls() { return tls_; }
  H2Connections& h2() { return h2_; }
  std::string_view date() { return date_.now(); }
  UpstreamPool& pool() { return pool_; }
  // The forward's exchange is over and its transfer has ended.
  void recycle(Forward& forward);

  std::size_t forwards_in_use() const { return in_use_.size(); }
  std::size_t forwards_idle() const { return idle_.size(); }

 private:
  void arm_shrink_timer();
  void shrink_idle();

  boost::asio::io_context& context_;
  url::Url upstream_;
  ClientConfig config_;
  std::optional<FailureKind> unusable_;
  // Declared before the forwards, whose transfers give their connections back to it.
  UpstreamPool pool_;
  TrustStore trust_;
  TlsContext tls_;
  // Before the forwards, whose streams it carries.
  H2Connections h2_;
  HttpDateCache date_;

  // Forwards are shared with the listeners' weak handles and the posted steps, which lock them.
  std::vector<std::shared_ptr<Forward>> in_use_;
  // Most recently used last: reuse takes from the back, shrinking frees from the front.
  std::vector<std::shared_ptr<Forward>> idle_;
  // The fewest idle forwards seen since the shrink timer was armed: as many at the front of
  // idle_ went unused for the whole period.
  std::size_t idle_low_water_ = 0;
  boost::asio::steady_timer shrink_timer_;
  bool shrink_armed_ = false;
};

}  // namespace tvcr::forward
