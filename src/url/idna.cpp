#include "url/idna.hpp"

#include <unicode/uidna.h>

#include <cstdint>
#include <memory>

#include "core/fatal.hpp"

namespace tvcr::url::detail {
namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// ICU's UTS #46 object is immutable once opened and safe to share between threads.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) fatal("ICU UTS #46 setup", u_errorName(status));
    return std::unique_ptr<UIDNA, IdnaCloser>(opened);
  }();
  return idna.get();
}

// The errors that CheckHyphens and VerifyDnsLength would report; the URL rules turn both off.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && label.substr(0, 4) == "xn--";
}

// Every "xn--" label of the result must decode to a proper label. ICU 72 lets through labels
// whose decoding is ASCII only, empty, or another "xn--" label.
bool ace_labels_valid(std::string_view ascii) {
  std::size_t start = 0;
  while (start <= ascii.size()) {
    std::size_t dot = ascii.find('.', start);
    if (dot == std::string_view::npos) dot = ascii.size();
    const std::string_view label = ascii.substr(start, dot - start);
    if (starts_with_ace_prefix(label) && !is_valid_ace_label(label.substr(4))) return false;
    start = dot + 1;
  }
  return true;
}

int decode_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

}  // namespace

bool is_valid_ace_label(std::string_view encoded) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;
  const std::size_t dash = encoded.rfind('-');
  const std::string_view basic =
      dash == std::string_view::npos ? std::string_view() : encoded.substr(0, dash);
  std::string_view deltas = dash == std::string_view::npos ? encoded : encoded.substr(dash + 1);
  for (char c : basic) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  // Without deltas the label is ASCII only (or empty).
  if (deltas.empty()) return false;

  // Only the insertion points matter: a decoded label starts with "xn--" exactly when its basic
  // part does and nothing is inserted in front of the fourth code point. Tracking positions
  // instead of building the label keeps this linear.
  std::uint32_t n = 128, i = 0, bias = 72;
  std::uint32_t length = static_cast<std::uint32_t>(basic.size());
  bool prefix_kept = starts_with_ace_prefix(basic);
  std::size_t p = 0;
  while (p < deltas.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (p >= deltas.size()) return false;
      const int digit = decode_digit(deltas[p++]);
      if (digit < 0) return false;
      const auto d = static_cast<std::uint32_t>(digit);
      if (d > (kMaxInt - i) / w) return false;
      i += d * w;
      const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (d < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    ++length;
    std::uint32_t delta = old_i == 0 ? (i - old_i) / kDamp : (i - old_i) / 2;
    delta += delta / length;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    bias = k + (kBase - kTmin + 1) * delta / (delta + kSkew);
    if (i / length > kMaxInt - n) return false;
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    if (i < 4) prefix_kept = false;
    ++i;
  }
  return !prefix_kept;
}

bool domain_to_ascii(std::string_view domain, std::string& out) {
  if (domain.size() > INT32_MAX / 4) return false;
  const std::size_t start = out.size();
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::size_t capacity = domain.size() * 2 + 16;
  out.resize(start + capacity);
  int32_t written =
      uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data() + start, static_cast<int32_t>(capacity), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    capacity = static_cast<std::size_t>(written);
    out.resize(start + capacity);
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    written =
        uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data() + start, static_cast<int32_t>(capacity), &info, &status);
  }
  if (U_FAILURE(status) || written <= 0) return false;
  out.resize(start + static_cast<std::size_t>(written));
  if ((info.errors & ~kIgnoredErrors) != 0) return false;
  return ace_labels_valid(std::string_view(out).substr(start));
}

}  // namespace tvcr::url::detail
