/*
 * Converts between Unix seconds and HTTP date text without using the locale or the time zone.
 * Parsing picks one of three layouts from the fourth character, runs a Scanner over the text to
 * fill Fields, and only then checks the ranges and turns them into seconds. Writing goes through
 * write_http_date, which fills a caller's buffer of fixed size; the cache keeps one such buffer
 * and rewrites it when the clock's second changes.
 */
#include "core/http_date.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace tvcr {
namespace {

using namespace std::chrono;

// Sunday comes first because write_http_date indexes this table with weekday::c_encoding, where
// Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fills from the last digit backwards, padding with zeros: 7 at width 2 gives "07". Digits beyond
// the width are dropped, so the caller keeps the value in range.
char* put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

char* put_text(char* out, std::string_view text) {
  std::copy(text.begin(), text.end(), out);
  return out + text.size();
}

// A cursor over the date text; every step fails for good once one step failed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && rest_.empty(); }

  // A text shorter than expected fails too, since substr then yields a shorter piece that cannot
  // compare equal.
  void literal(std::string_view expected) {
    if (ok_ && rest_.substr(0, expected.size()) == expected) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Takes exactly that many digits, with no sign or blanks. The 0 returned on failure is also a
  // valid value, so callers rely on at_end() at the end of the scan rather than on the result.
  unsigned number(std::size_t digits) {
    unsigned value = 0;
    if (!ok_ || rest_.size() < digits) {
      ok_ = false;
      return 0;
    }
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    rest_.remove_prefix(digits);
    return value;
  }

  // asctime pads a one-digit day with a space.
  unsigned padded_day() {
    if (ok_ && !rest_.empty() && rest_.front() == ' ') {
      rest_.remove_prefix(1);
      return number(1);
    }
    return number(2);
  }

  // Gives the index of the first name that starts the remaining text. Matching is case-sensitive,
  // and no name in these tables is a prefix of another, so their order does not affect the match.
  template <std::size_t N>
  unsigned name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok_ && i < N; ++i) {
      if (rest_.substr(0, names[i].size()) == names[i]) {
        rest_.remove_prefix(names[i].size());
        return static_cast<unsigned>(i);
      }
    }
    ok_ = false;
    return 0;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Fields {
  int year = 0;
  unsigned month = 0;  // 0 to 11
  unsigned day = 0, hour = 0, minute = 0, second = 0;
};

void time_of_day(Scanner& s, Fields& f) {
  f.hour = s.number(2);
  s.literal(":");
  f.minute = s.number(2);
  s.literal(":");
  f.second = s.number(2);
}

std::optional<Fields> scan_imf_fixdate(std::string_view text) {
  Scanner s(text);
  Fields f;
  // The day name must be a known one, but its index is dropped: a weekday that does not fit the
  // date is still accepted.
  s.name(kDays);
  s.literal(", ");
  f.day = s.number(2);
  s.literal(" ");
  f.month = s.name(kMonths);
  s.literal(" ");
  f.year = static_cast<int>(s.number(4));
  s.literal(" ");
  time_of_day(s, f);
  s.literal(" GMT");
  // This one check covers every step above, because a failed step leaves ok_ false, and it also
  // rejects trailing text.
  if (!s.at_end()) return std::nullopt;
  return f;
}

std::optional<Fields> scan_rfc850(std::string_view text) {
  Scanner s(text);
  Fields f;
  s.name(kLongDays);
  s.literal(", ");
  f.day = s.number(2);
  s.literal("-");
  f.month = s.name(kMonths);
  s.literal("-");
  const auto two_digit_year = static_cast<int>(s.number(2));
  // Two-digit years pivot at 70: 94 becomes 1994 and 69 becomes 2069.
  f.year = two_digit_year + (two_digit_year < 70 ? 2000 : 1900);
  s.literal(" ");
  time_of_day(s, f);
  s.literal(" GMT");
  if (!s.at_end()) return std::nullopt;
  return f;
}

std::optional<Fields> scan_asctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  s.name(kDays);
  s.literal(" ");
  f.month = s.name(kMonths);
  s.literal(" ");
  f.day = s.padded_day();
  s.literal(" ");
  time_of_day(s, f);
  s.literal(" ");
  f.year = static_cast<int>(s.number(4));
  if (!s.at_end()) return std::nullopt;
  return f;
}

std::optional<std::int64_t> to_unix_seconds(const Fields& f) {
  const year_month_day date{year{f.year}, month{f.month + 1}, day{f.day}};
  // The scan only guarantees digits, so impossible dates such as 31 February are caught here.
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const auto days_since_epoch = sys_days{date}.time_since_epoch().count();
  // For 06 Nov 1994 08:49:37 this is 9075 days * 86400 + 31777 = 784111777.
  return std::int64_t{days_since_epoch} * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// Writes the 29 characters of the date at `text`.
void write_http_date(char* text, std::int64_t unix_seconds) {
  // The format has room for years 1 to 9999 only.
  constexpr std::int64_t kFirst = -62135596800, kLast = 253402300799;
  // Clamping keeps the year within four digits, which the fixed length of the text depends on.
  const sys_seconds when{seconds{std::clamp(unix_seconds, kFirst, kLast)}};
  // floor rounds towards the past, so times before 1970 work: -1 falls on 31 Dec 1969 and leaves a
  // clock of 23:59:59 rather than a negative one.
  const auto midnight = floor<days>(when);
  const year_month_day date{midnight};
  const hh_mm_ss clock{when - midnight};

  char* p = put_text(text, kDays[weekday{midnight}.c_encoding()]);
  p = put_text(p, ", ");
  p = put_digits(p, static_cast<unsigned>(date.day()), 2);
  *p++ = ' ';
  p = put_text(p, kMonths[static_cast<unsigned>(date.month()) - 1]);
  *p++ = ' ';
  p = put_digits(p, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *p++ = ' ';
  p = put_digits(p, static_cast<unsigned>(clock.hours().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(clock.minutes().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(clock.seconds().count()), 2);
  put_text(p, " GMT");
}

}  // namespace

std::string_view format_http_date(std::int64_t unix_seconds, char (&out)[30]) {
  write_http_date(out, unix_seconds);
  out[29] = '\0';
  return {out, 29};
}

void append_http_date(std::string& out, std::int64_t unix_seconds) {
  char text[30];
  out.append(format_http_date(unix_seconds, text));
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::optional<Fields> fields;
  // "Sun, 06" has a comma at index 3 and "Sun Nov" a space; a long day name has a letter there.
  // Texts too short for the test go to the last scan and fail in it.
  if (text.size() > 3 && text[3] == ',') {
    fields = scan_imf_fixdate(text);
  } else if (text.size() > 3 && text[3] == ' ') {
    fields = scan_asctime(text);
  } else {
    fields = scan_rfc850(text);
  }
  if (!fields) return std::nullopt;
  return to_unix_seconds(*fields);
}

std::string_view HttpDateCache::now() {
  timespec ts{};
  // The coarse clock is cheaper to read and may lag by a tick, which hardly matters for text in
  // whole seconds.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != second_) {
    second_ = ts.tv_sec;
    format_http_date(second_, text_);
  }
  // The view points into this object, so a later call may overwrite the text under it.
  return {text_, 29};
}

}  // namespace tvcr
