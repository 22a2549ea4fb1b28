#pragma once
// The state of one request and its answer. Connections borrow it from their worker while a
// request is under way, so that an idle connection costs little more than its socket.
#include <array>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "http/exchange.hpp"
#include "http/request_codec.hpp"
#include "http/response_head.hpp"
#include "http/write_queue.hpp"

namespace tvcr::http {

// The answer's side of an API exchange, as the handler drives it. Reading the request body is
// tracked apart, since an upstream may answer while the browser is still uploading.
//   Open -> Writing (start_response) -> Streaming (written) -> Writing (write_body) -> ...
//   Streaming -> Finishing (finish) -> Ended (written);  Open -> Responding (respond) -> Ended;
//   any -> Ended (fail, cancellation).
enum class ApiPhase : std::uint8_t {
  Open,        // nothing answered yet
  Writing,     // a start_response or write_body awaits its on_written
  Streaming,   // the head is given and no write is under way
  Finishing,   // finish awaits its on_written, the listener's last call
  Responding,  // respond's answer is being written; the handler is done
  Ended,
};

struct Transfer {
  RequestCodec codec;  // started afresh for every request
  std::chrono::steady_clock::time_point started{};
  unsigned status = 0;
  Framing framing = Framing::None;
  ApiPhase api_phase = ApiPhase::Ended;
  bool reading_body = false;  // a read_body awaits its completion
  bool logged = true;         // the request has its access record (or never gets one)
  bool has_body = false;
  bool corked = false;
  bool continue_sent = false;     // 100 Continue considered (sent at most once)
  bool head_pending = false;      // the API answer's head waits for its first body bytes
  std::uint64_t body_bytes = 0;   // body bytes the client has been sent
  std::uint64_t length_left = 0;  // for Framing::Length answers of the API

  UniqueFd file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  std::uint64_t cached_until = 0;  // file bytes before this offset were found in the page cache
  std::unique_ptr<char[]> cold_chunk;

  WriteQueue writes;
  char chunk_head[20] = {};

  std::unique_ptr<ExchangeListener> listener;
  std::unique_ptr<ExchangeListener> retired;  // ended, destroyed outside its own calls
  std::string api_head;
  std::string api_body;
  boost::asio::mutable_buffer body_target{};
  std::string error;
};

class TransferPool {
 public:
  std::unique_ptr<Transfer> take() {
    if (free_.empty()) return std::make_unique<Transfer>();
    auto t = std::move(free_.back());
    free_.pop_back();
    return t;
  }

  // Takes a transfer back. True when memory worth returning to the system was freed.
  bool give(std::unique_ptr<Transfer> t) {
    if (!t) return false;
    if (free_.size() >= kKeep || t->listener || t->retired) return true;
    bool freed = t->cold_chunk != nullptr;
    t->codec.reset();
    t->file.reset();
    t->cold_chunk.reset();
    if (t->writes.shrink(kKeepStash)) freed = true;
    if (t->api_body.capacity() > kKeepStash) {
      t->api_body = {};
      freed = true;
    }
    t->api_body.clear();
    t->error.clear();
    t->logged = true;
    t->status = 0;
    t->framing = Framing::None;
    t->api_phase = ApiPhase::Ended;
    t->reading_body = false;
    t->has_body = false;
    t->corked = false;
    t->continue_sent = t->head_pending = false;
    if (t->api_head.capacity() > kKeepStash) t->api_head = {};
    t->body_bytes = t->length_left = t->file_offset = t->file_left = t->cached_until = 0;
    free_.push_back(std::move(t));
    return freed;
  }

 private:
  // Enough for the requests a worker has under way at once in ordinary load; a burst beyond
  // it gives its transfers back to the allocator.
  static constexpr std::size_t kKeep = 16;
  static constexpr std::size_t kKeepStash = 4096;
  std::vector<std::unique_ptr<Transfer>> free_;
};

}  // namespace tvcr::http
