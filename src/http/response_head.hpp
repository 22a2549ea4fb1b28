#pragma once
// Serialises a response head: status line, Date, the service's own header lines, framing and
// connection management. The service's lines never carry framing or Connection headers.
#include <cstdint>
#include <string>
#include <string_view>

namespace tvcr::http {

enum class Framing : std::uint8_t {
  None,        // no body and no length (304, and 1xx/204)
  Length,      // Content-Length: content_length
  Chunked,     // Transfer-Encoding: chunked
  UntilClose,  // body ends with the connection (HTTP/1.0 peer, unknown length)
};

enum class Persistence : std::uint8_t {
  KeepAlive,          // HTTP/1.1 default: nothing to say
  KeepAliveExplicit,  // HTTP/1.0 peer that asked for keep-alive
  Close,
};

struct HeadSpec {
  unsigned status = 200;
  std::string_view fields;  // rendered "Name: value\r\n" lines
  Framing framing = Framing::Length;
  std::uint64_t content_length = 0;
  Persistence persistence = Persistence::KeepAlive;
};

// The reason phrase of a status code, empty when the code has none.
std::string_view reason_phrase(unsigned status);

// Appends the head to out (which the caller clears and reuses).
void render_head(std::string& out, const HeadSpec& spec, std::string_view date);

}  // namespace tvcr::http
