#pragma once
// A worker's HTTP client: one libcurl multi handle on the worker's loop, its connection pool,
// and the forwards in flight, whose easy handles and buffers are reused from one to the next.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_date.hpp"
#include "forward/curl_multi.hpp"
#include "forward/trust_store.hpp"
#include "http/exchange.hpp"
#include "url/url.hpp"

namespace tvcr::forward {

struct ClientConfig {
  // One deadline for the whole exchange: connecting, redirects, both bodies.
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds connect_timeout{5000};
  long max_connections = 100;
  std::chrono::seconds max_idle{15};
  std::chrono::seconds max_lifetime{75};
  // For tests only: PEM roots trusted instead of the built-in set. The program never sets it.
  std::optional<std::string> test_trust_pem;
};

class Forward;

class Client final : private CurlMulti::Sink {
 public:
  Client(boost::asio::io_context& context, url::Url upstream, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts relaying one exchange; the listener goes to the connection.
  std::unique_ptr<http::ExchangeListener> start(http::Exchange& exchange);

  // For the forwards.
  boost::asio::io_context& context() { return context_; }
  const ClientConfig& config() const { return config_; }
  const url::Url& upstream() const { return upstream_; }
  std::optional<std::string_view> unusable() const { return unusable_; }
  TrustStore& trust() { return trust_; }
  std::string_view date() { return date_.now(); }
  CurlMulti& multi() { return multi_; }
  void recycle(Forward& forward);

 private:
  void on_transfer_done(CURL* easy, CURLcode result) override;

  boost::asio::io_context& context_;
  url::Url upstream_;
  ClientConfig config_;
  std::optional<std::string_view> unusable_;
  TrustStore trust_;
  HttpDateCache date_;
  CurlMulti multi_;
  std::vector<std::shared_ptr<Forward>> forwards_;
  std::vector<Forward*> idle_;
};

}  // namespace tvcr::forward
