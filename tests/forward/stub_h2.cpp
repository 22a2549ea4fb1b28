// The HTTP/2 side of the scripted upstream: a gateway between nghttp2's server session and the
// script's HTTP/1.1 text. Each request stream becomes a request head (request line with
// "HTTP/2", ":authority" and the fields) and a chunked body that ends with the stream; the
// script's answer is parsed as HTTP/1.1 and goes out as HEADERS (interim ones too), DATA and
// trailers, without the fields HTTP/2 forbids. Bytes after an answer's end belong to no stream
// and are dropped, also when written later: an answer goes only to a request the script has read.
// When the script returns, a GOAWAY names the last stream it began to answer, so a request it
// read and left unanswered is one the client may send again elsewhere. Stricter than a real
// server: a request stream the client resets before its end stops all reading on the connection,
// since the script's text of it would stay without its end.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "stub_upstream.hpp"

namespace tvcr::forward::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Field {
  std::string name, value;
};

nghttp2_nv nv(const Field& f) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
          f.value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> nvs(const std::vector<Field>& fields) {
  std::vector<nghttp2_nv> out;
  for (const Field& f : fields) out.push_back(nv(f));
  return out;
}

// "name: value" lines up to the blank line, names in lower case as HTTP/2 wants them.
std::vector<Field> fields_of(std::string_view lines) {
  std::vector<Field> out;
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.push_back({lower(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

// Fields that belong to one HTTP/1.1 connection: HTTP/2 forbids them.
bool connection_specific(std::string_view name) {
  for (std::string_view banned :
       {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade"}) {
    if (name == banned) return true;
  }
  return false;
}

std::vector<Field> carried_by_h2(std::vector<Field> fields) {
  std::erase_if(fields, [](const Field& f) { return connection_specific(f.name); });
  return fields;
}

// nghttp2 calls back through C: an exception must not cross it.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

std::optional<std::size_t> number(std::string_view text, int base) {
  std::size_t n = 0;
  const auto end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, n, base);
  if (ec != std::errc() || at == text.data()) return std::nullopt;
  return n;
}

class H2Channel final : public StubChannel {
 public:
  explicit H2Channel(std::unique_ptr<StubChannel> tls) : tls_(std::move(tls)) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    // Heads as large as a script writes them, beyond the limit the client enforces.
    nghttp2_option* options;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_send_header_block_length(options, 1 << 20);
    nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 21);
    flush();
  }
  ~H2Channel() override { nghttp2_session_del(session_); }

  bool read_more(std::string& into) override {
    while (text_.empty() && !input_over_) pump_in();
    if (text_.empty()) return false;
    into += text_;
    text_.clear();
    // The script has read these requests' heads: answers may go to them now.
    unanswered_.insert(unanswered_.end(), arrived_.begin(), arrived_.end());
    arrived_.clear();
    return true;
  }

  bool frames_bodies() const override { return true; }

  void write(std::string_view bytes) override {
    if (!answer_) {
      if (unanswered_.empty()) return;  // nothing asked: the bytes belong to no stream
      answer_.emplace();
      answer_->stream = unanswered_.front();
      unanswered_.pop_front();
    }
    answer_->in.append(bytes);
    translate();
    send_pending();
  }

  void end(bool reset) override {
    if (reset) return tls_->end(true);
    if (answer_ && answer_->reading == Reading::UntilClose) {
      complete_body();
      send_pending();
    } else if (answer_ && answer_->began) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, answer_->stream,
                                NGHTTP2_INTERNAL_ERROR);
    }
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_begun_, NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
    // A lingering close: the client closes once its streams have ended. Closing first with its
    // uploads unread would reset the connection, and a reset can take the last answer with it.
    std::string raw;
    while (tls_->read_more(raw)) {
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(raw.data()),
                               raw.size());
      raw.clear();
      flush();
    }
    tls_->end(false);
  }

 private:
  enum class Reading { Head, Length, Chunked, UntilClose, Done };
  struct Answer {
    std::int32_t stream = 0;
    std::string in;                   // the script's bytes not yet parsed
    Reading reading = Reading::Head;  // past Head: the final head has gone
    bool began = false;               // a head, interim or final, has gone
    std::size_t remaining = 0;
  };
  struct Stream {
    std::string method, path, authority, fields;
    bool request_ended = false;
    bool closed = false;
    std::string pending;  // answer body not yet taken by the session
    std::size_t taken = 0;
    bool body_complete = false;
    std::vector<Field> trailers;
  };

  // One read from the connection fed to the session, then whatever it has to send.
  void pump_in() {
    std::string raw;
    if (!tls_->read_more(raw) ||
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(raw.data()),
                                 raw.size()) < 0) {
      input_over_ = true;
      return;
    }
    flush();
  }

  // Everything the session has to send, in one write.
  void flush() {
    std::string out;
    const std::uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) tls_->write(out);
  }

  // Like a blocking write: returns once the body parsed so far has gone, the answer is complete
  // or its stream closed, reading meanwhile for the window updates that let it go.
  void send_pending() {
    for (;;) {
      flush();
      if (!answer_) return;
      const auto it = streams_.find(answer_->stream);
      if (it == streams_.end() || it->second.closed ||
          it->second.taken == it->second.pending.size() || input_over_) {
        return;
      }
      pump_in();
    }
  }

  void translate() {
    Answer& a = *answer_;
    for (;;) {
      switch (a.reading) {
        case Reading::Head: {
          const std::size_t end = a.in.find("\r\n\r\n");
          if (end == std::string::npos) return;
          const std::string head = a.in.substr(0, end + 2);
          a.in.erase(0, end + 4);
          begin_answer(head);
          break;
        }
        case Reading::Length: {
          const std::size_t n = std::min(a.remaining, a.in.size());
          give(a.in.substr(0, n));
          a.in.erase(0, n);
          a.remaining -= n;
          if (a.remaining > 0) return;
          complete_body();
          break;
        }
        case Reading::Chunked: {
          const std::size_t line_end = a.in.find("\r\n");
          if (line_end == std::string::npos) return;
          const auto size = number(a.in.substr(0, line_end), 16);
          if (!size) return fail_answer();
          if (*size == 0) {
            // Without trailers the section's end is the size line's own CRLF and one more.
            const std::size_t trailer_end = a.in.find("\r\n\r\n", line_end);
            if (trailer_end == std::string::npos) return;
            if (Stream* s = stream(a.stream)) {
              s->trailers =
                  carried_by_h2(fields_of(a.in.substr(line_end + 2, trailer_end - line_end)));
            }
            a.in.erase(0, trailer_end + 4);
            complete_body();
            break;
          }
          if (a.in.size() < line_end + 2 + *size + 2) return;
          give(a.in.substr(line_end + 2, *size));
          a.in.erase(0, line_end + 2 + *size + 2);
          break;
        }
        case Reading::UntilClose:
          give(a.in);
          a.in.clear();
          return;
        case Reading::Done:
          return;
      }
      if (a.reading == Reading::Done) {
        answer_.reset();  // what follows the answer belongs to no stream
        return;
      }
    }
  }

  // The status line and fields: interim answers go out at once; a final one decides the body.
  void begin_answer(const std::string& head) {
    Answer& a = *answer_;
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line(head.data(), line_end);
    const auto status = line.size() >= 12 ? number(line.substr(9, 3), 10) : std::nullopt;
    if (!status) return fail_answer();
    const std::vector<Field> received = fields_of(std::string_view(head).substr(line_end + 2));
    std::vector<Field> fields{{":status", std::to_string(*status)}};
    for (const Field& f : carried_by_h2(received)) fields.push_back(f);
    const auto list = nvs(fields);
    a.began = true;
    last_begun_ = std::max(last_begun_, a.stream);
    if (*status < 200) {
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, a.stream, nullptr, list.data(),
                             list.size(), nullptr);
      return;
    }
    Stream* s = stream(a.stream);
    std::optional<std::size_t> length;
    bool chunked = false;
    for (const Field& f : received) {
      if (f.name == "content-length") length = number(f.value, 10);
      if (f.name == "transfer-encoding") chunked = boost::beast::iequals(f.value, "chunked");
    }
    const bool bodiless =
        (s && s->method == "HEAD") || *status == 204 || *status == 304 || (!chunked && length == 0);
    if (bodiless) {
      nghttp2_submit_response(session_, a.stream, list.data(), list.size(), nullptr);
      a.reading = Reading::Done;
      return;
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, a.stream, list.data(), list.size(), &provider);
    a.reading = chunked ? Reading::Chunked : length ? Reading::Length : Reading::UntilClose;
    a.remaining = length.value_or(0);
  }

  void give(std::string_view bytes) {
    Stream* s = stream(answer_->stream);
    if (s == nullptr || s->closed || bytes.empty()) return;
    if (s->taken == s->pending.size()) {
      s->pending.clear();
      s->taken = 0;
    }
    s->pending.append(bytes);
    nghttp2_session_resume_data(session_, answer_->stream);
  }

  void complete_body() {
    if (Stream* s = stream(answer_->stream)) s->body_complete = true;
    nghttp2_session_resume_data(session_, answer_->stream);
    answer_->reading = Reading::Done;
  }

  void fail_answer() {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, answer_->stream, NGHTTP2_INTERNAL_ERROR);
    answer_->reading = Reading::Done;
  }

  Stream* stream(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  static H2Channel& self(void* user) { return *static_cast<H2Channel*>(user); }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    return guarded(ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE}, [&]() -> ssize_t {
      H2Channel& c = self(user);
      Stream* s = c.stream(id);
      if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      const std::size_t n = std::min(length, s->pending.size() - s->taken);
      std::memcpy(buf, s->pending.data() + s->taken, n);
      s->taken += n;
      if (s->taken == s->pending.size() && s->body_complete) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!s->trailers.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          const auto list = nvs(s->trailers);
          nghttp2_submit_trailer(c.session_, id, list.data(), list.size());
        }
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
      return static_cast<ssize_t>(n);
    });
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(int{NGHTTP2_ERR_CALLBACK_FAILURE}, [&]() -> int {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self(user).streams_[frame->hd.stream_id] = Stream{};
      }
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    return guarded(int{NGHTTP2_ERR_CALLBACK_FAILURE}, [&]() -> int {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      Stream* s = self(user).stream(frame->hd.stream_id);
      if (s == nullptr) return 0;
      const std::string_view n(reinterpret_cast<const char*>(name), namelen);
      const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        s->method = v;
      } else if (n == ":path") {
        s->path = v;
      } else if (n == ":authority") {
        s->authority = v;
      } else if (!n.starts_with(':')) {
        s->fields.append(n).append(": ").append(v).append("\r\n");
      }
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(int{NGHTTP2_ERR_CALLBACK_FAILURE}, [&]() -> int {
      H2Channel& c = self(user);
      Stream* s = c.stream(frame->hd.stream_id);
      if (s == nullptr || c.input_over_) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c.text_ += s->method + " " + s->path + " HTTP/2\r\n:authority: " + s->authority + "\r\n" +
                   s->fields + "\r\n";
        c.arrived_.push_back(frame->hd.stream_id);
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        c.text_ += "0\r\n\r\n";
        s->request_ended = true;
      }
      return 0;
    });
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    return guarded(int{NGHTTP2_ERR_CALLBACK_FAILURE}, [&]() -> int {
      H2Channel& c = self(user);
      if (c.stream(id) == nullptr || c.input_over_ || len == 0) return 0;
      char size[20];
      const auto [end, ec] = std::to_chars(size, size + sizeof size, len, 16);
      c.text_.append(size, end).append("\r\n");
      c.text_.append(reinterpret_cast<const char*>(data), len).append("\r\n");
      return 0;
    });
  }

  // An answer that ended before its request did: the rest of the upload is not wanted.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Stream* s = self(user).stream(frame->hd.stream_id);
    if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !s->request_ended &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // A request cut short leaves the script's text without its end, so nothing more is read on the
  // connection (see the file's comment).
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    H2Channel& c = self(user);
    Stream* s = c.stream(id);
    if (s == nullptr) return 0;
    s->closed = true;
    if (!s->request_ended) {
      c.input_over_ = true;
      c.text_.clear();
    }
    return 0;
  }

  std::unique_ptr<StubChannel> tls_;
  nghttp2_session* session_ = nullptr;
  std::string text_;  // requests as HTTP/1.1 text that the script has not read yet
  bool input_over_ = false;
  std::map<std::int32_t, Stream> streams_;
  std::deque<std::int32_t> arrived_;     // streams whose head the script has not read yet
  std::deque<std::int32_t> unanswered_;  // streams whose head the script has read
  std::optional<Answer> answer_;
  std::int32_t last_begun_ = 0;  // the last stream whose answer began
};

}  // namespace

std::unique_ptr<StubChannel> h2_channel(std::unique_ptr<StubChannel> tls) {
  return std::make_unique<H2Channel>(std::move(tls));
}

}  // namespace tvcr::forward::testing
