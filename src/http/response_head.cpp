/*
 * Renders an HTTP/1.1 response head by appending to the caller's string: status line, date, the
 * ready-made field lines, then the framing and connection lines that the spec selects.
 */
#include "http/response_head.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

namespace tvcr::http {

std::string_view reason_phrase(unsigned status) {
  namespace bh = boost::beast::http;
  if (bh::int_to_status(status) == bh::status::unknown) return {};
  const auto reason = bh::obsolete_reason(static_cast<bh::status>(status));
  return {reason.data(), reason.size()};
}

void render_head(std::string& out, const HeadSpec& spec, std::string_view date) {
  out.append("HTTP/1.1 ");
  out.append(fmt::format_int(spec.status).str());
  // The space goes out even when the phrase is empty, so a status of 299 gives "HTTP/1.1 299 "
  // followed by CRLF.
  out.push_back(' ');
  out.append(reason_phrase(spec.status));
  out.append("\r\nDate: ");
  out.append(date);
  out.append("\r\n");
  // Copied as is, so a non-empty block must end in its own CRLF or the next header would run into
  // it.
  out.append(spec.fields);
  switch (spec.framing) {
    case Framing::None:
    case Framing::UntilClose:
      break;
    case Framing::Length:
      out.append("Content-Length: ");
      out.append(fmt::format_int(spec.content_length).c_str());
      out.append("\r\n");
      break;
    case Framing::Chunked:
      out.append("Transfer-Encoding: chunked\r\n");
      break;
  }
  switch (spec.persistence) {
    case Persistence::KeepAlive:
      break;
    case Persistence::KeepAliveExplicit:
      out.append("Connection: keep-alive\r\n");
      break;
    case Persistence::Close:
      out.append("Connection: close\r\n");
      break;
  }
  out.append("\r\n");
}

}  // namespace tvcr::http
