#pragma once
// The basic URL parser's state machine. It writes the serialisation straight into the URL's
// href: every component is appended in serialisation order, so no per-component strings exist.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace tvcr::url::detail {

class Parser {
 public:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  static Expected<Url, ParseError> parse(std::string_view input, const Url* base);
  // The URL API's pathname setter, and the query setter (none removes the query).
  static void set_pathname(Url& url, std::string_view input);
  static void set_query(Url& url, std::optional<std::string_view> input);

 private:
  Parser(std::string_view input, const Url* base, Url& url, bool state_override)
      : in_(input), base_(base), url_(url), out_(url.href_), override_(state_override) {}

  std::optional<ParseError> run(State state);
  void skip_run();
  std::optional<ParseError> step(int c);
  // The states with more than a line or two of work, named after the standard's states.
  void scheme_state(int c);
  std::optional<ParseError> no_scheme_state(int c);
  void relative_state(int c);
  void relative_slash_state(int c);
  std::optional<ParseError> authority_state(int c);
  std::optional<ParseError> host_state(int c);
  std::optional<ParseError> port_state(int c);
  void file_state(int c);
  void file_slash_state(int c);
  std::optional<ParseError> file_host_state(int c);
  void path_start_state(int c);
  void path_state(int c);
  void opaque_path_state(int c);
  void query_state(int c);

  char at(std::size_t i) const { return i < in_.size() ? in_[i] : '\0'; }
  bool remaining_starts_with(char c) const { return p_ + 1 < in_.size() && in_[p_ + 1] == c; }
  bool starts_windows_drive_letter(std::size_t from) const;
  bool special() const { return url_.scheme_type_ != Url::SchemeType::NotSpecial; }
  bool is_file() const { return url_.scheme_type_ == Url::SchemeType::File; }
  bool slash(int c) const { return c == '/' || (c == '\\' && special()); }

  void load_offsets() { load_offsets_from(url_); }
  void load_offsets_from(const Url& from);
  void copy_scheme_from_base();
  void copy_authority_from_base();
  void copy_path_from_base();
  void copy_query_from_base();
  void begin_authority(std::size_t buffer_start);
  void append_userinfo(std::string_view text);
  void finish_userinfo();
  void begin_empty_host();
  std::optional<ParseError> write_host(std::string_view text);
  std::optional<ParseError> write_port(std::string_view digits);
  void mark_path_start();
  void enter_path();
  void begin_segment();
  void end_segment(int c);
  void shorten_path();
  void begin_query();
  void begin_fragment();
  void append_tail(std::string_view tail);
  void insert_dot_if_needed();
  std::optional<ParseError> store();

  std::string_view in_;
  const Url* base_;
  Url& url_;
  std::string& out_;
  bool override_;
  State state_ = State::SchemeStart;
  std::size_t p_ = 0;

  std::size_t buffer_start_ = 0;   // start in in_ of the text the current state collects
  std::size_t segment_slash_ = 0;  // index in out_ of the "/" opening the current path segment
  std::size_t scheme_end_ = 0;
  std::size_t host_start_ = 0;
  std::size_t host_end_ = 0;
  std::size_t path_start_ = std::string::npos;
  std::size_t username_start_ = 0;
  std::size_t username_end_ = std::string::npos;
  std::size_t query_start_ = std::string::npos;
  std::size_t fragment_start_ = std::string::npos;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
};

}  // namespace tvcr::url::detail
