/*
 * Reduces a request target to a path below the root in two steps: target_path cuts the path out of
 * the target, and resolve_path decodes it and rebuilds it segment by segment. Decoding comes
 * before splitting, so "%2e%2e" is treated just like "..". When resolve_path reports an error,
 * `relative` is empty and append_message can word the answer.
 */
#include "spa/path_decoder.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace tvcr::spa {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
void percent_decode(std::string_view in, std::string& out) {
  const auto first_escape = in.find('%');
  out.assign(in.substr(0, first_escape));
  if (first_escape == std::string_view::npos) return;
  for (std::size_t i = first_escape; i < in.size(); ++i) {
    // Both digits must exist, so a trailing "%4" is copied as it is. Decoded output is not read
    // again: "%252e" becomes "%2e", not a dot.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int high = hex_value(in[i + 1]);
      const int low = hex_value(in[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
}

// The segment must not be empty, since front and back are read unchecked. The caller handles ".."
// first, because the leading dot would be refused here; a lone "." is refused.
std::optional<PathError> check_segment(std::string_view segment) {
  const char first = segment.front();
  if (first == '.' || first == '*') return PathError{PathError::Kind::BadStart, first};
  const char last = segment.back();
  if (last == ':' || last == '<' || last == '>') return PathError{PathError::Kind::BadEnd, last};
  return std::nullopt;
}

void drop_last_segment(std::string& relative) {
  // "a/b" becomes "a", and "a" or an empty path becomes empty.
  const auto slash = relative.rfind('/');
  relative.resize(slash == std::string::npos ? 0 : slash);
}

}  // namespace

std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos && target.find_first_of("/?") > scheme_end) {
      const auto path_start = target.find_first_of("/?", scheme_end + 3);
      if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
      target.remove_prefix(path_start);
    }
  }
  return target.substr(0, target.find('?'));
}

std::optional<PathError> resolve_path(std::string_view path, std::string& decoded,
                                      std::string& relative) {
  percent_decode(path, decoded);
  relative.clear();
  if (!utf8::is_valid(decoded)) return PathError{PathError::Kind::NotUtf8};
  // Each decoded escape shortens the text by two bytes, so equal sizes mean none was decoded and
  // the counting can be skipped. "a%2Fb" has no slash before decoding and one after, so it is
  // refused.
  if (decoded.size() != path.size() &&
      std::count(decoded.begin(), decoded.end(), '/') > std::count(path.begin(), path.end(), '/'))
    return PathError{PathError::Kind::EncodedSlash, '/'};

  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);

    if (segment.empty()) continue;
    if (segment == "..") {
      drop_last_segment(relative);
      continue;
    }
    if (auto error = check_segment(segment)) {
      // Drops the segments already gathered, so that no caller can take them for a result.
      relative.clear();
      return error;
    }
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
  }
  return std::nullopt;
}

void append_message(std::string& out, const PathError& error) {
  switch (error.kind) {
    case PathError::Kind::NotUtf8:
      out.append("path is not a valid UTF-8 string after percent-decoding");
      return;
    case PathError::Kind::EncodedSlash:
      out.append("segment contained invalid character ('");
      break;
    case PathError::Kind::BadStart:
      out.append("segment started with invalid character: ('");
      break;
    case PathError::Kind::BadEnd:
      out.append("segment ended with invalid character: ('");
      break;
  }
  out.push_back(error.character);
  out.append("')");
}

}  // namespace tvcr::spa
