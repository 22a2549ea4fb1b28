/*
 * Parses URL text into one normalised href plus offsets that mark its components, and edits the
 * path or query of a finished Url. For each position run() lets skip_run() handle uninteresting
 * bytes in bulk, then hands one character or kEof to step(). The state functions append to out_,
 * record offsets and pick the next state, moving p_ back when that state must read the same
 * character again. insert_dot_if_needed() has to come before store(), which copies the offsets it
 * may shift. The setters run the same states with override_ set.
 */
#include "url/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"
#include "url/chars.hpp"
#include "url/host.hpp"

namespace tvcr::url::detail {
namespace {

// Lies outside 0 to 255, so it cannot be confused with an input byte.
constexpr int kEof = -1;
constexpr std::size_t kNpos = std::string::npos;

// Eight bytes at a time: true when some byte is below 0x0E (tab, newline, carriage return and
// other controls) or above 0x7F. False positives only cost the exact check.
bool may_need_cleaning(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Subtracting 0x0E sets the high bit for a byte below it: a tab gives 0x09 - 0x0E = 0xFB.
    // Bytes from 0x0E to 0x7F end at 0x71 or lower and borrow nothing from their neighbour, so a
    // word made of them gives false. ORing in word catches bytes that have the high bit
    // themselves.
    if (((word - kOnes * 0x0E) | word) & kHigh) return true;
  }
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x0E || b >= 0x80) return true;
  }
  return false;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere; invalid UTF-8
// becomes U+FFFD, as it would in a browser's string.
std::string_view clean_input(std::string_view input, bool trim, std::string& storage) {
  // The result is a view of either the caller's input or storage, so both must live as long as it
  // is used.
  if (trim) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    input = input.substr(begin, end - begin);
  }
  if (!may_need_cleaning(input)) return input;
  std::uint8_t classes = 0;
  for (char c : input) classes |= kTables.input[static_cast<unsigned char>(c)];
  const bool has_tab_or_newline = (classes & kTabOrNewline) != 0;
  const bool has_non_ascii = (classes & kNonAsciiByte) != 0;
  if (!has_tab_or_newline && (!has_non_ascii || utf8::is_valid(input))) return input;
  std::string lossy;
  // Replacement comes before the removal of tabs and newlines. In the other order, a tab inside a
  // multi-byte sequence would vanish and join the two halves into a valid character.
  if (has_non_ascii && !utf8::is_valid(input)) {
    lossy = utf8::to_lossy(input);
    input = lossy;
  }
  storage.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  }
  // lossy ends with this function, so its text is returned through storage even when there was no
  // tab or newline to remove.
  return storage;
}

// The comparison is exact, so the scheme must already be in lower case, as scheme_state() passes
// it.
Url::SchemeType scheme_type(std::string_view scheme) {
  using T = Url::SchemeType;
  switch (scheme.size()) {
    case 2:
      return scheme == "ws" ? T::Ws : T::NotSpecial;
    case 3:
      if (scheme == "wss") return T::Wss;
      return scheme == "ftp" ? T::Ftp : T::NotSpecial;
    case 4:
      if (scheme == "http") return T::Http;
      return scheme == "file" ? T::File : T::NotSpecial;
    case 5:
      return scheme == "https" ? T::Https : T::NotSpecial;
    default:
      return T::NotSpecial;
  }
}

std::uint32_t default_port(Url::SchemeType type) {
  using T = Url::SchemeType;
  switch (type) {
    case T::Http:
    case T::Ws:
      return 80;
    case T::Https:
    case T::Wss:
      return 443;
    case T::Ftp:
      return 21;
    default:
      // Matches no port, because write_port() compares only values up to 65535.
      return UINT32_MAX;
  }
}

bool is_dot(std::string_view s, std::size_t i) {
  // A dot may also be spelled "%2e" or "%2E". The length is tested first so that a "%" near the
  // end does not cause a read past it.
  return s[i] == '.' || (s[i] == '%' && s.size() - i >= 3 && s[i + 1] == '2' &&
                         (s[i + 2] == 'e' || s[i + 2] == 'E'));
}
std::size_t dot_length(std::string_view s, std::size_t i) {
  // Meaningful only where is_dot() holds: one character for ".", three for "%2e".
  return s[i] == '.' ? 1 : 3;
}

bool is_single_dot(std::string_view s) {
  return !s.empty() && is_dot(s, 0) && dot_length(s, 0) == s.size();
}

bool is_double_dot(std::string_view s) {
  if (s.empty() || !is_dot(s, 0)) return false;
  const std::size_t first = dot_length(s, 0);
  // Accepts the mixed spellings as well, such as ".%2e", and requires the second dot to end the
  // text.
  return first < s.size() && is_dot(s, first) && first + dot_length(s, first) == s.size();
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// A path whose first segment is a normalised drive letter ("/C:" or "/C:/...").
bool path_starts_with_drive(std::string_view path) {
  return path.size() >= 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

}  // namespace

Expected<Url, ParseError> Parser::parse(std::string_view input, const Url* base) {
  std::string storage;
  input = clean_input(input, true, storage);
  Url url;
  url.href_.reserve(input.size() + (base ? base->href_.size() : 0) + 2);
  Parser parser(input, base, url, false);
  if (auto error = parser.run(State::SchemeStart)) return Unexpected{*error};
  parser.insert_dot_if_needed();
  if (auto error = parser.store()) return Unexpected{*error};
  return url;
}

// Both setters edit the href in place: the text after the edited component is saved, the href
// is cut, the parser appends the new component, and the saved text goes back on.
void Parser::set_pathname(Url& url, std::string_view input) {
  if (url.opaque_path_ || url.href_.empty()) return;
  std::string storage;
  input = clean_input(input, false, storage);
  // Without a host the cut lies right after the colon, not at path_start_, so a "/." that
  // insert_dot_if_needed() once put there goes too. The call below adds it again if the new path
  // needs it.
  const std::size_t prefix_end = url.has_host_ ? url.path_start_ : url.scheme_end_ + 1;
  const std::string tail = url.href_.substr(url.path_end());
  // Percent-encoding turns one byte into three at most. Testing this bound before the href is cut
  // leaves the Url unchanged when the new path would be too long; the result of store() is not
  // looked at below.
  if (prefix_end + 3 * input.size() + tail.size() + 2 >= Url::kNone) return;
  url.href_.resize(prefix_end);
  // Room for a typical query too: the forwarder sets one right after the path.
  url.href_.reserve(prefix_end + input.size() + tail.size() + 64);
  Parser parser(input, nullptr, url, true);
  parser.load_offsets();
  // mark_path_start() sets the offset only while it is kNpos, and store() takes kNpos as absent,
  // so the old positions must be cleared.
  parser.path_start_ = kNpos;
  parser.query_start_ = kNpos;
  parser.fragment_start_ = kNpos;
  parser.run(State::PathStart);
  // The tail goes back first, because insert_dot_if_needed() has to shift the query and fragment
  // offsets that append_tail() sets.
  parser.append_tail(tail);
  parser.insert_dot_if_needed();
  parser.store();
}

void Parser::set_query(Url& url, std::optional<std::string_view> input) {
  if (url.href_.empty()) return;
  std::string storage;
  if (input) input = clean_input(*input, false, storage);
  const std::size_t query_begin = url.path_end();
  const std::string fragment =
      url.fragment_start_ == Url::kNone ? std::string() : url.href_.substr(url.fragment_start_);
  const std::size_t input_size = input ? input->size() : 0;
  if (query_begin + 3 * input_size + fragment.size() + 2 >= Url::kNone) return;
  url.href_.resize(query_begin);
  Parser parser(input.value_or(std::string_view()), nullptr, url, true);
  parser.load_offsets();
  parser.query_start_ = kNpos;
  parser.fragment_start_ = kNpos;
  // An empty string still writes a bare "?", while no value removes the query together with its
  // "?".
  if (input) {
    url.href_.reserve(query_begin + input_size + fragment.size() + 1);
    parser.begin_query();
    // begin_query() places the buffer after a "?" in the input, but here the input is the query
    // itself and starts at 0.
    parser.buffer_start_ = 0;
    parser.run(State::Query);
  }
  parser.append_tail(fragment);
  parser.store();
}

std::optional<ParseError> Parser::run(State state) {
  state_ = state;
  // A state that wants its character read again decrements p_, and the increment here restores it.
  // At position 0 this wraps to the largest size_t and back to 0, which is well defined for
  // unsigned values.
  for (p_ = 0;; ++p_) {
    skip_run();
    const int c = p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : kEof;
    if (auto error = step(c)) return error;
    // Tested after step(), so that the current state sees kEof. If it stepped back, p_ is not at
    // the end and the next state gets kEof too.
    if (p_ == in_.size()) return std::nullopt;
  }
}

std::optional<ParseError> Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (c != kEof && is_alpha(static_cast<char>(c))) {
        out_.push_back(to_lower(static_cast<char>(c)));
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --p_;
      }
      break;
    case State::Scheme:
      scheme_state(c);
      break;
    case State::NoScheme:
      return no_scheme_state(c);
    case State::SpecialRelativeOrAuthority:
      if (c == '/' && remaining_starts_with('/')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::Relative;
        --p_;
      }
      break;
    case State::PathOrAuthority:
      // scheme_state() has already passed the first slash, so c is the character after it. If no
      // second slash follows, enter_path() writes the first one.
      if (c == '/') {
        begin_authority(p_ + 1);
      } else {
        enter_path();
        --p_;
      }
      break;
    case State::Relative:
      relative_state(c);
      break;
    case State::RelativeSlash:
      relative_slash_state(c);
      break;
    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining_starts_with('/')) {
        ++p_;
      } else {
        --p_;
      }
      break;
    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        begin_authority(p_);
        --p_;
      }
      break;
    case State::Authority:
      return authority_state(c);
    case State::Host:
      return host_state(c);
    case State::Port:
      return port_state(c);
    case State::File:
      file_state(c);
      break;
    case State::FileSlash:
      file_slash_state(c);
      break;
    case State::FileHost:
      return file_host_state(c);
    case State::PathStart:
      path_start_state(c);
      break;
    case State::Path:
      path_state(c);
      break;
    case State::OpaquePath:
      opaque_path_state(c);
      break;
    case State::Query:
      query_state(c);
      break;
    case State::Fragment:
      if (c != kEof) append_encoded(out_, static_cast<char>(c), kFragmentSet);
      break;
  }
  return std::nullopt;
}

void Parser::scheme_state(int c) {
  if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' ||
                    c == '-' || c == '.')) {
    out_.push_back(to_lower(static_cast<char>(c)));
  } else if (c == ':') {
    scheme_end_ = out_.size();
    // The type must be looked up before the colon is appended, while out_ holds exactly the
    // scheme.
    url_.scheme_type_ = scheme_type(out_);
    out_.push_back(':');
    if (is_file()) {
      state_ = State::File;
    } else if (special() && base_ &&
               base_->scheme() == std::string_view(out_).substr(0, scheme_end_)) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      url_.opaque_path_ = true;
      mark_path_start();
      state_ = State::OpaquePath;
    }
  } else {
    // No colon ended the run of scheme characters, so "a/b" is read again from its start as a
    // relative reference.
    out_.clear();
    state_ = State::NoScheme;
    p_ = kNpos;  // start over from the first code point
  }
}

std::optional<ParseError> Parser::no_scheme_state(int c) {
  if (!base_) return ParseError::RelativeUrlWithoutBase;
  if (base_->opaque_path_) {
    // An opaque path has no segments to resolve against, so only a reference that starts with "#"
    // can use such a base. begin_fragment() then replaces the fragment offset loaded from the
    // base.
    if (c != '#') return ParseError::RelativeUrlWithCannotBeABaseBase;
    const std::string_view base_href = base_->href_;
    out_.assign(base_href.substr(0, base_->query_end()));
    load_offsets_from(*base_);
    url_.opaque_path_ = true;
    begin_fragment();
    state_ = State::Fragment;
  } else if (base_->scheme_type_ != Url::SchemeType::File) {
    state_ = State::Relative;
    --p_;
  } else {
    state_ = State::File;
    --p_;
  }
  return std::nullopt;
}

void Parser::relative_state(int c) {
  copy_scheme_from_base();
  if (slash(c)) {
    state_ = State::RelativeSlash;
    return;
  }
  copy_authority_from_base();
  mark_path_start();
  copy_path_from_base();
  // What is kept of the base depends on c: "?" keeps the path, "#" or the end keeps path and
  // query, and other text replaces the last segment. Against "/a/b?q", "c" gives "/a/c":
  // shorten_path() leaves "/a" and enter_path() writes the next slash.
  if (c == '?') {
    begin_query();
  } else if (c == '#') {
    copy_query_from_base();
    begin_fragment();
  } else if (c != kEof) {
    shorten_path();
    enter_path();
    --p_;
  } else {
    copy_query_from_base();
  }
}

void Parser::relative_slash_state(int c) {
  // "//h" keeps only the scheme of the base, while a single slash as in "/x" keeps the authority
  // too and replaces the path.
  if (special() && (c == '/' || c == '\\')) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    begin_authority(p_ + 1);
  } else {
    copy_authority_from_base();
    enter_path();
    --p_;
  }
}

std::optional<ParseError> Parser::authority_state(int c) {
  if (c == '@') {
    // A later "@" brings control here again, so the host starts after the last one.
    append_userinfo(in_.substr(buffer_start_, p_ - buffer_start_));
    buffer_start_ = p_ + 1;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    // "u@" without a host is an error for non-special schemes too, although host_state() would let
    // their empty host pass.
    if (at_sign_seen_ && p_ == buffer_start_) return ParseError::EmptyHost;
    finish_userinfo();
    // The scan for "@" ran past the host, so go back to its first character. The loop in run()
    // adds the one that is subtracted here.
    p_ = buffer_start_ - 1;
    inside_brackets_ = false;
    state_ = State::Host;
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::host_state(int c) {
  // Colons inside brackets belong to an IPv6 address; in "[::1]:80" only the one after "]" starts
  // the port.
  if (c == ':' && !inside_brackets_) {
    if (p_ == buffer_start_) return ParseError::EmptyHost;
    if (auto error = write_host(in_.substr(buffer_start_, p_ - buffer_start_))) return error;
    buffer_start_ = p_ + 1;
    state_ = State::Port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (special() && p_ == buffer_start_) return ParseError::EmptyHost;
    if (auto error = write_host(in_.substr(buffer_start_, p_ - buffer_start_))) return error;
    state_ = State::PathStart;
    --p_;
  } else if (c == '[') {
    inside_brackets_ = true;
  } else if (c == ']') {
    inside_brackets_ = false;
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::port_state(int c) {
  if (c != kEof && is_digit(static_cast<char>(c))) return std::nullopt;
  if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (auto error = write_port(in_.substr(buffer_start_, p_ - buffer_start_))) return error;
    state_ = State::PathStart;
    --p_;
    return std::nullopt;
  }
  return ParseError::InvalidPort;
}

void Parser::file_state(int c) {
  // out_ is empty when no_scheme_state() sent a relative reference here; scheme_state() has
  // already written "file:".
  if (out_.empty()) {
    out_.assign("file:");
    scheme_end_ = 4;
    url_.scheme_type_ = Url::SchemeType::File;
  }
  begin_empty_host();
  if (c == '/' || c == '\\') {
    state_ = State::FileSlash;
  } else if (base_ && base_->scheme_type_ == Url::SchemeType::File) {
    out_.append(base_->host());
    host_end_ = out_.size();
    mark_path_start();
    copy_path_from_base();
    if (c == '?') {
      begin_query();
    } else if (c == '#') {
      copy_query_from_base();
      begin_fragment();
    } else if (c != kEof) {
      // "D|/x" names its own drive, so the whole base path goes. Otherwise only the last segment
      // does.
      if (!starts_windows_drive_letter(p_)) {
        shorten_path();
      } else {
        out_.resize(path_start_);
      }
      enter_path();
      --p_;
    } else {
      copy_query_from_base();
    }
  } else {
    enter_path();
    --p_;
  }
}

void Parser::file_slash_state(int c) {
  if (c == '/' || c == '\\') {
    buffer_start_ = p_ + 1;
    state_ = State::FileHost;
    return;
  }
  if (base_ && base_->scheme_type_ == Url::SchemeType::File) {
    out_.append(base_->host());
    host_end_ = out_.size();
    mark_path_start();
    const std::string_view base_path = base_->path();
    // A path from the root stays on the drive of the base: "/b" against "/C:/a" gives "/C:/b". The
    // three characters "/C:" are copied, and enter_path() adds the slash after them.
    if (!starts_windows_drive_letter(p_) && path_starts_with_drive(base_path)) {
      out_.append(base_path.substr(0, 3));
    }
  }
  enter_path();
  --p_;
}

std::optional<ParseError> Parser::file_host_state(int c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    const std::string_view buffer = in_.substr(buffer_start_, p_ - buffer_start_);
    // Steps back for each branch below, so that the next state reads the delimiter again.
    --p_;
    if (!override_ && is_windows_drive_letter(buffer)) {
      enter_path();
      out_.append(buffer);
    } else if (buffer.empty()) {
      state_ = State::PathStart;
    } else {
      if (auto error = write_host(buffer)) return error;
      if (std::string_view(out_).substr(host_start_) == "localhost") {
        out_.resize(host_start_);
        host_end_ = host_start_;
      }
      state_ = State::PathStart;
    }
  }
  return std::nullopt;
}

void Parser::path_start_state(int c) {
  mark_path_start();
  if (special()) {
    enter_path();
    if (c != '/' && c != '\\') --p_;
  } else if (!override_ && c == '?') {
    begin_query();
  } else if (!override_ && c == '#') {
    begin_fragment();
  } else if (c != kEof) {
    enter_path();
    if (c != '/') --p_;
  } else if (override_ && !url_.has_host_) {
    // set_pathname() gets here with empty input and no host. Without the slash, "x:/a" would
    // become "x:", which reads back as an opaque path.
    out_.push_back('/');
  }
}

void Parser::path_state(int c) {
  // With override_ set, "?" and "#" are path text and get escaped, since kPathSet holds both. The
  // segment is settled before a delimiter starts something new, because end_segment() may cut out_
  // back.
  if (c == kEof || slash(c) || (!override_ && (c == '?' || c == '#'))) {
    end_segment(c);
    if (slash(c)) {
      begin_segment();
    } else if (c == '?') {
      begin_query();
    } else if (c == '#') {
      begin_fragment();
    }
  } else {
    append_encoded(out_, static_cast<char>(c), kPathSet);
  }
}

void Parser::opaque_path_state(int c) {
  if (c == '?') {
    begin_query();
  } else if (c == '#') {
    begin_fragment();
  } else if (c == ' ') {
    const char next = at(p_ + 1);
    // Left as it is, a space right before "?" or "#" would be the last character once those parts
    // are removed, and clean_input() would trim it when the text is parsed again.
    out_.append(next == '?' || next == '#' ? "%20" : " ");
  } else if (c != kEof) {
    append_encoded(out_, static_cast<char>(c), kC0ControlSet);
  }
}

void Parser::query_state(int c) {
  if ((!override_ && c == '#') || c == kEof) {
    // skip_run() has moved p_ to the "#" or the end, so the whole query is encoded in one call.
    // Special schemes escape the apostrophe as well.
    append_encoded(out_, in_.substr(buffer_start_, p_ - buffer_start_),
                   special() ? kSpecialQuerySet : kQuerySet);
    if (c == '#') begin_fragment();
  }
}

// Moves over the code points that the current state would only collect or encode one by one,
// doing that work in bulk, so that step() sees just the code points that matter.
void Parser::skip_run() {
  const std::size_t n = in_.size();
  std::size_t q = p_;
  if (q >= n) return;
  const std::uint8_t slashes = kStopSlash | (special() ? kStopBackslash : 0);
  const std::uint8_t ends = slashes | kStopQueryHash;
  switch (state_) {
    case State::Scheme: {
      const std::size_t start = q;
      while (q < n && (stop_class(in_[q]) & kStopSchemeChar) != 0) ++q;
      for (std::size_t i = start; i < q; ++i) out_.push_back(to_lower(in_[i]));
      break;
    }
    case State::Authority:
      while (q < n && (stop_class(in_[q]) & (ends | kStopAt)) == 0) ++q;
      break;
    case State::Host:
      for (; q < n; ++q) {
        const std::uint8_t stop = stop_class(in_[q]);
        if ((stop & (ends | kStopColon | kStopBracket)) == 0) continue;
        if (stop & ends) break;
        if (stop & kStopColon) {
          // Brackets do not stop the scan; they decide whether a colon does.
          if (!inside_brackets_) break;
        } else {
          inside_brackets_ = in_[q] == '[';
        }
      }
      break;
    case State::Port:
      while (q < n && is_digit(in_[q])) ++q;
      break;
    case State::FileHost:
      while (q < n && in_[q] != '/' && in_[q] != '\\' && in_[q] != '?' && in_[q] != '#') ++q;
      break;
    case State::Path: {
      // Must agree with the delimiters in path_state(). The text before them is written here, so
      // step() is left with a delimiter or the end.
      const std::uint8_t segment_ends = override_ ? slashes : ends;
      std::size_t run = q;
      for (; q < n; ++q) {
        const char c = in_[q];
        if (stop_class(c) & segment_ends) break;
        if (in_set(c, kPathSet)) {
          out_.append(in_.data() + run, q - run);
          percent_encode_byte(out_, c);
          run = q + 1;
        }
      }
      out_.append(in_.data() + run, q - run);
      break;
    }
    case State::OpaquePath:
      while (q < n && in_[q] != '?' && in_[q] != '#' && in_[q] != ' ') ++q;
      append_encoded(out_, in_.substr(p_, q - p_), kC0ControlSet);
      break;
    case State::Query:
      if (override_) {
        // For set_query() a "#" is data that both query sets escape as "%23", so it does not end
        // the query.
        q = n;
      } else {
        q = in_.find('#', q);
        if (q == std::string_view::npos) q = n;
      }
      break;
    case State::Fragment:
      append_encoded(out_, in_.substr(p_), kFragmentSet);
      q = n;
      break;
    default:
      break;
  }
  p_ = q;
}

bool Parser::starts_windows_drive_letter(std::size_t from) const {
  // from may equal in_.size(), which gives false, but must not exceed it, or the subtraction would
  // wrap.
  if (in_.size() - from < 2 || !is_windows_drive_letter(in_.substr(from, 2))) return false;
  if (in_.size() - from == 2) return true;
  const char third = in_[from + 2];
  // The pair must be the whole segment, so "C|x" does not count.
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

void Parser::load_offsets_from(const Url& from) {
  scheme_end_ = from.scheme_end_;
  url_.scheme_type_ = from.scheme_type_;
  url_.has_host_ = from.has_host_;
  // With a host the username starts after "://", without one the offset lies just after the colon.
  username_start_ = from.has_host_ ? from.scheme_end_ + 3 : from.scheme_end_ + 1;
  username_end_ = from.username_end_;
  host_start_ = from.host_start_;
  host_end_ = from.host_end_;
  url_.port_ = from.port_;
  path_start_ = from.path_start_;
  // Url marks an absent part with kNone and the parser with kNpos; store() converts back.
  query_start_ = from.query_start_ == Url::kNone ? kNpos : from.query_start_;
  fragment_start_ = from.fragment_start_ == Url::kNone ? kNpos : from.fragment_start_;
}

void Parser::copy_scheme_from_base() {
  out_.assign(base_->href_, 0, base_->scheme_end_ + 1);
  scheme_end_ = base_->scheme_end_;
  url_.scheme_type_ = base_->scheme_type_;
}

void Parser::copy_authority_from_base() {
  if (!base_->has_host_) return;
  // Offsets carry over unchanged: the scheme in front of them is the same.
  const std::size_t end = base_->path_start_;
  // The range up to path_start_ holds "//", userinfo, host and port.
  out_.append(base_->href_, base_->scheme_end_ + 1, end - (base_->scheme_end_ + 1));
  url_.has_host_ = true;
  username_start_ = base_->scheme_end_ + 3;
  username_end_ = base_->username_end_;
  host_start_ = base_->host_start_;
  host_end_ = base_->host_end_;
  url_.port_ = base_->port_;
}

void Parser::copy_path_from_base() {
  out_.append(base_->path());
}

void Parser::copy_query_from_base() {
  if (base_->query_start_ == Url::kNone) return;
  query_start_ = out_.size();
  out_.append(std::string_view(base_->href_)
                  .substr(base_->query_start_, base_->query_end() - base_->query_start_));
}

void Parser::begin_authority(std::size_t buffer_start) {
  url_.has_host_ = true;
  out_.append("//");
  username_start_ = out_.size();
  // kNpos means that no colon between username and password has been seen yet.
  username_end_ = kNpos;
  at_sign_seen_ = false;
  buffer_start_ = buffer_start;
  state_ = State::Authority;
}

void Parser::append_userinfo(std::string_view text) {
  if (at_sign_seen_) {
    // The "@" that ended the previous piece turned out to be data: "a@b@h" gives "a%40b@h".
    out_.append("%40");
  }
  at_sign_seen_ = true;
  for (char c : text) {
    // The first colon separates username and password; later ones are written as "%3A", because
    // kUserinfoSet holds ":".
    if (c == ':' && username_end_ == kNpos) {
      username_end_ = out_.size();
      out_.push_back(':');
    } else {
      append_encoded(out_, c, kUserinfoSet);
    }
  }
}

void Parser::finish_userinfo() {
  const bool has_password_token = username_end_ != kNpos;
  const std::size_t username_end = has_password_token ? username_end_ : out_.size();
  const bool password_empty = !has_password_token || out_.size() == username_end + 1;
  // Empty parts leave no trace: ":@h" gives "h" and "u:@h" gives "u@h", while "u:p@h" stays.
  // Without userinfo, out_ still ends at username_start_ and the resize changes nothing.
  if (username_end == username_start_ && password_empty) {
    out_.resize(username_start_);
  } else {
    if (password_empty) out_.resize(username_end);
    out_.push_back('@');
  }
  username_end_ =
      username_end == username_start_ && password_empty ? username_start_ : username_end;
  host_start_ = out_.size();
}

void Parser::begin_empty_host() {
  url_.has_host_ = true;
  out_.append("//");
  username_start_ = username_end_ = host_start_ = host_end_ = out_.size();
}

std::optional<ParseError> Parser::write_host(std::string_view text) {
  host_start_ = out_.size();
  if (auto error = parse_host(text, special(), out_)) return error;
  host_end_ = out_.size();
  return std::nullopt;
}

std::optional<ParseError> Parser::write_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char d : digits) {
    value = value * 10 + static_cast<std::uint32_t>(d - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow, however long the text is. Leading zeros pass: "0080" is 80.
    if (value > 65535) return ParseError::InvalidPort;
  }
  if (value == default_port(url_.scheme_type_)) return std::nullopt;
  url_.port_ = value;
  out_.push_back(':');
  const std::size_t start = out_.size();
  do {
    out_.push_back(static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  // The loop writes the last digit first: 8090 goes out as "0908" and is turned round here.
  std::reverse(out_.begin() + static_cast<std::ptrdiff_t>(start), out_.end());
  return std::nullopt;
}

void Parser::mark_path_start() {
  // The first call fixes the offset and later ones change nothing, so each way into path, query or
  // fragment may call this.
  if (path_start_ == kNpos) path_start_ = out_.size();
}

void Parser::enter_path() {
  mark_path_start();
  state_ = State::Path;
  begin_segment();
}

void Parser::begin_segment() {
  // The slash belongs to the segment it opens, so cutting at segment_slash_ removes both.
  segment_slash_ = out_.size();
  out_.push_back('/');
}

void Parser::end_segment(int c) {
  const std::string_view segment = std::string_view(out_).substr(segment_slash_ + 1);
  const bool continues = slash(c);
  // For "/a/b/.." the cut leaves "/a/b", shorten_path() leaves "/a", and the final slash gives
  // "/a/". When a slash follows, begin_segment() writes it instead. "/.." at the root ends as "/".
  if (is_double_dot(segment)) {
    out_.resize(segment_slash_);
    shorten_path();
    if (!continues) out_.push_back('/');
  } else if (is_single_dot(segment)) {
    out_.resize(continues ? segment_slash_ : segment_slash_ + 1);
  } else if (is_file() && segment_slash_ == path_start_ && is_windows_drive_letter(segment)) {
    // Only the first segment of a file path can be a drive; "/C|" becomes "/C:".
    out_[segment_slash_ + 2] = ':';
  }
}

void Parser::shorten_path() {
  const std::string_view path = std::string_view(out_).substr(path_start_);
  if (path.empty()) return;
  // A lone drive is not removed, so ".." cannot climb above "/C:".
  if (is_file() && path.size() == 3 && path_starts_with_drive(path)) return;
  out_.resize(path_start_ + path.rfind('/'));
}

void Parser::begin_query() {
  mark_path_start();
  query_start_ = out_.size();
  out_.push_back('?');
  buffer_start_ = p_ + 1;
  state_ = State::Query;
}

void Parser::begin_fragment() {
  mark_path_start();
  fragment_start_ = out_.size();
  out_.push_back('#');
  state_ = State::Fragment;
}

void Parser::append_tail(std::string_view tail) {
  if (tail.empty()) return;
  const std::size_t base = out_.size();
  // A raw "#" in a query is escaped, so the first one found starts the fragment.
  const std::size_t hash = tail.find('#');
  if (tail[0] == '?') query_start_ = base;
  if (hash != std::string_view::npos) fragment_start_ = base + hash;
  out_.append(tail);
}

void Parser::insert_dot_if_needed() {
  mark_path_start();
  if (url_.has_host_ || url_.opaque_path_) return;
  const std::string_view path = std::string_view(out_).substr(path_start_);
  if (path.size() < 2 || path[0] != '/' || path[1] != '/') return;
  // Without a host, the path "//a" after "x:" would read back as the host "a". It is written as
  // "x:/.//a", and path_start_ moves from 2 to 4, so that the "/." is not part of the path.
  out_.insert(path_start_, "/.");
  path_start_ += 2;
  if (query_start_ != kNpos) query_start_ += 2;
  if (fragment_start_ != kNpos) fragment_start_ += 2;
}

std::optional<ParseError> Parser::store() {
  // Keeps the offsets below kNone, so that they fit in 32 bits and none is mistaken for the absent
  // mark.
  if (out_.size() >= Url::kNone) return ParseError::Overflow;
  // Without an authority these offsets share one fixed place right after the colon.
  if (!url_.has_host_) username_start_ = username_end_ = host_start_ = host_end_ = scheme_end_ + 1;
  const auto narrow = [](std::size_t v) {
    return v == kNpos ? Url::kNone : static_cast<std::uint32_t>(v);
  };
  url_.scheme_end_ = narrow(scheme_end_);
  url_.username_end_ = narrow(username_end_);
  url_.host_start_ = narrow(host_start_);
  url_.host_end_ = narrow(host_end_);
  url_.path_start_ = narrow(path_start_);
  url_.query_start_ = narrow(query_start_);
  url_.fragment_start_ = narrow(fragment_start_);
  return std::nullopt;
}

}  // namespace tvcr::url::detail
