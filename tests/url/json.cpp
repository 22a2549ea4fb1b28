/*
 * Builds a tree of Json values from text by recursive descent and looks up object members in the
 * result. Json::parse hands the text to a Reader, whose document() reads one value and accepts
 * only white space after it. The parse functions share the cursor i_ and pass a nullopt from a
 * nested call upwards, so one syntax error discards the whole tree. Json::load reads a file whole
 * and goes the same way, which makes an unreadable file and malformed text look alike to the
 * caller.
 */
#include "json.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tvcr::test {
namespace {

// Holds only a view, so the text must outlive the Reader. Strings are copied into the values, and
// the finished tree does not depend on the text.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    auto value = parse_value();
    skip_space();
    // Anything left after the value is an error: "{} x" is rejected, "{} " is not.
    if (!value || i_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  // White space is skipped even when c does not follow, so after a false the cursor stands on the
  // next token or at the end.
  bool eat(char c) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::optional<Json> parse_value() {
    skip_space();
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    if (c == '{') return parse_object();
    if (c == '[') return parse_array();
    if (c == '"') {
      auto s = parse_string();
      if (!s) return std::nullopt;
      return Json(std::move(*s));
    }
    if (literal("null")) return Json();
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    // Whatever matched nothing above is tried as a number; a stray character such as ']' yields an
    // empty run there and so a nullopt.
    return parse_number();
  }

  std::optional<Json> parse_number() {
    const std::size_t start = i_;
    while (i_ < s_.size() &&
           std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos)
      ++i_;
    if (start == i_) return std::nullopt;
    // strtod needs a terminated string, which a slice of the view is not, hence the copy.
    return Json(std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr));
  }

  std::optional<Json> parse_array() {
    ++i_;
    Json::Array items;
    // The empty array is handled first because the loop demands a value after the bracket and
    // after each comma; that is also why "[1,]" fails.
    if (eat(']')) return Json(std::move(items));
    do {
      auto item = parse_value();
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    } while (eat(','));
    if (!eat(']')) return std::nullopt;
    return Json(std::move(items));
  }

  // Members keep their source order and a repeated key is stored again, which leaves the choice
  // between duplicates to Json::find.
  std::optional<Json> parse_object() {
    ++i_;
    Json::Object members;
    if (eat('}')) return Json(std::move(members));
    do {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = parse_string();
      if (!key || !eat(':')) return std::nullopt;
      auto value = parse_value();
      if (!value) return std::nullopt;
      members.emplace_back(std::move(*key), std::move(*value));
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
    return Json(std::move(members));
  }

  std::optional<unsigned> hex4() {
    // i_ is never past the end here, so the subtraction cannot wrap.
    if (s_.size() - i_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xe and ends
      // as 0xe9.
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    return v;
  }

  // The lead byte carries the top bits and each following byte six more. U+00FC takes the two-byte
  // branch: 0xC0 | 3 is 0xC3, and 0x80 | 0x3C is 0xBC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::optional<std::string> parse_string() {
    ++i_;
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          std::uint32_t cp = *unit;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const std::size_t save = i_;
            i_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// A linear search in source order, so the first of several equal keys wins. The pointer refers to
// storage the Json values share and is valid only while one of them keeps it alive.
const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [name, value] : object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<Json> Json::parse(std::string_view text) {
  return Reader(text).document();
}

std::optional<Json> Json::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream buffer;
  buffer << file.rdbuf();
  return parse(buffer.str());
}

}  // namespace tvcr::test
