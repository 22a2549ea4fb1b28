/*
 * Renders strings and system errors as quoted, escaped debug text. debug_form() picks the layout
 * for an OS error or a custom one and passes the message through debug_quote(), which splits the
 * bytes into valid UTF-8 runs and bad bytes. Valid runs keep their characters apart from quotes,
 * backslashes and control characters; bad bytes appear as hex.
 */
#include "rebrand/debug_text.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/utf8.hpp"

namespace tvcr::rebrand {
namespace {

// Goes byte by byte, yet keeps multi-byte characters whole: their bytes are 0x80 or above, match
// no case and are copied unchanged.
void append_escaped_valid(std::string& out, std::string_view valid) {
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
}

// This is the GNU strerror_r, which returns the text and may leave buf unused, so the returned
// pointer counts and not the buffer.
std::string os_message(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace

// The bytes 61 FF 62 come out as "a\xFFb", quotes included.
std::string debug_quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  while (!bytes.empty()) {
    const auto bad = utf8::validate(bytes);
    if (!bad) {
      append_escaped_valid(out, bytes);
      break;
    }
    append_escaped_valid(out, bytes.substr(0, bad->valid_up_to));
    // Without an error_len, the rest of the input counts as bad: 5 bytes with valid_up_to 3 give a
    // bad_len of 2.
    const std::size_t bad_len = bad->error_len.value_or(bytes.size() - bad->valid_up_to);
    for (const char c : bytes.substr(bad->valid_up_to, bad_len)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    }
    // Drops the valid run and the bad bytes just written, so the next round starts on fresh input.
    bytes.remove_prefix(bad->valid_up_to + bad_len);
  }
  out += '"';
  return out;
}

std::string_view kind_ident(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::AddrInUse:
      return "AddrInUse";
    case ErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::WouldBlock:
      return "WouldBlock";
    case ErrorKind::NotADirectory:
      return "NotADirectory";
    case ErrorKind::IsADirectory:
      return "IsADirectory";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::Interrupted:
      return "Interrupted";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::OutOfMemory:
      return "OutOfMemory";
    case ErrorKind::Other:
      return "Other";
  }
  // Serves values outside the enum; the switch has no default, so compilers can point out a kind
  // that lacks a case.
  return "Other";
}

// An OS error has its message looked up from the code, a custom one brings its own text. Quoting
// keeps line breaks in either from splitting the result.
std::string debug_form(const SysError& error) {
  if (error.is_os_error()) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.code(),
                       kind_ident(error.kind()), debug_quote(os_message(error.code())));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_ident(error.kind()),
                     debug_quote(error.text()));
}

}  // namespace tvcr::rebrand
