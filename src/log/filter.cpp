/*
 * Turns a filter text into a list of directives and an optional RE2 pattern, then judges records
 * against them. The part before the slash is cut at commas, and pieces without a usable level
 * become warnings instead of directives. The list ends up sorted by falling prefix length, and
 * admits() relies on that order to stop at its first match. Level and target are judged by
 * admits(), the formatted message by matches_message(), so a caller can skip formatting for a
 * refused level.
 */
#include "log/filter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace tvcr::log {
namespace {

// A filter's pieces lose line ends as well as spaces and tabs.
constexpr std::string_view kBlank = " \t\n\r";

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has. Folding
  // covers ASCII letters alone, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// A later piece for the same prefix replaces the level: "a=info,a=debug" leaves one directive at
// Debug. Two empty optionals compare equal, so pieces without a prefix share one entry as well.
void set_directive(std::vector<Directive>& out, std::optional<std::string> prefix, Level level) {
  for (auto& d : out) {
    if (d.prefix == prefix) {
      d.level = level;
      return;
    }
  }
  out.push_back(Directive{std::move(prefix), level});
}

// Expects a trimmed piece that is not empty. "info" sets the level for targets without a closer
// directive, while "foo" is no level name and so opens target prefix foo at Trace.
void parse_piece(std::string_view piece, std::vector<Directive>& out,
                 std::vector<std::string>* warnings) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) {
      set_directive(out, std::nullopt, *level);
    } else {
      set_directive(out, std::string(piece), Level::Trace);
    }
    return;
  }
  if (piece.find('=', eq + 1) != std::string_view::npos) {
    if (warnings) warnings->push_back(fmt::format("invalid logging spec '{}'", piece));
    return;
  }
  const std::string_view name = piece.substr(0, eq);
  const std::string_view value = trim(piece.substr(eq + 1), kBlank);
  // "foo=" means the same as "foo", Trace; "foo=loud" gives no level and is dropped with a
  // warning.
  std::optional<Level> level = value.empty() ? std::optional(Level::Trace) : parse_level(value);
  if (!level) {
    if (warnings) warnings->push_back(fmt::format("invalid logging spec '{}'", value));
    return;
  }
  // "=warn" has an empty name and acts like plain "warn".
  set_directive(out, name.empty() ? std::nullopt : std::optional<std::string>(name), *level);
}

std::size_t prefix_length(const Directive& d) {
  return d.prefix ? d.prefix->size() : 0;
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [text, level] : kNames) {
    if (iequals(name, text)) return level;
  }
  return std::nullopt;
}

Filter Filter::errors_only() {
  Filter f;
  f.directives_.push_back(Directive{std::nullopt, Level::Error});
  return f;
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* warnings) {
  Filter f;
  std::string_view mods = text;
  std::optional<std::string_view> pattern;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    // A second slash makes the split ambiguous, so the directives in front of it are dropped too.
    if (text.find('/', slash + 1) != std::string_view::npos) {
      if (warnings) {
        warnings->push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
      }
      return errors_only();
    }
    mods = text.substr(0, slash);
    pattern = text.substr(slash + 1);
  }
  while (!mods.empty()) {
    const auto comma = mods.find(',');
    const std::string_view piece = trim(mods.substr(0, comma), kBlank);
    // Without a comma the piece was the whole rest. npos + 1 would wrap to 0 and the loop would
    // take the same text again, hence the explicit empty view.
    mods = comma == std::string_view::npos ? std::string_view() : mods.substr(comma + 1);
    if (!piece.empty()) parse_piece(piece, f.directives_, warnings);
  }
  if (pattern) {
    RE2::Options options;
    // RE2 would otherwise report a bad pattern by itself; here it goes to the warnings. The
    // directives stay in force and pattern_ stays null, which lets every message through.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern->data(), pattern->size()),
                                               options);
    if (re->ok()) {
      f.pattern_ = std::move(re);
    } else if (warnings) {
      warnings->push_back(fmt::format("invalid regex filter - {}", re->error()));
    }
  }
  if (f.directives_.empty()) f.directives_.push_back(Directive{std::nullopt, Level::Error});
  // With "a=warn,a::b=debug", target a::b::c must meet a::b before a. A directive without a prefix
  // counts as length 0 and comes last, as the fallback.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return prefix_length(a) > prefix_length(b); });
  return f;
}

bool Filter::admits(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match decides even when it refuses: "info,a=off" drops errors from a, although
    // "info" alone would admit them.
    if (!d.prefix || target.starts_with(*d.prefix)) {
      return level != Level::Off && static_cast<int>(level) <= static_cast<int>(d.level);
    }
  }
  return false;
}

bool Filter::matches_message(std::string_view message) const {
  if (!pattern_) return true;
  return re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *pattern_);
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

}  // namespace tvcr::log
