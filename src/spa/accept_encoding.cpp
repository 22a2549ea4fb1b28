/*
 * Picks a content coding in two steps: the header lines are first read into a table of weights,
 * then the available codings are compared by that table. The steps stay apart because "*" may come
 * before the names it must not override, as in "*;q=0.5, gzip;q=0".
 */
#include "spa/accept_encoding.hpp"

#include <array>
#include <boost/beast/core/string.hpp>

#include "core/text.hpp"

namespace tvcr::spa {
namespace {

namespace http = boost::beast::http;

// Quality values in thousandths; kUnset when a coding is not named.
constexpr int kUnset = -1;
constexpr int kFull = 1000;

struct Weights {
  // One kUnset for each coding: an element left out of this list would start at 0, which reads as
  // a refusal.
  std::array<int, kCodingCount> coding{kUnset, kUnset, kUnset};
  int identity = kUnset;
  int any = kUnset;  // "*"
};

bool equals(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
std::optional<int> parse_qvalue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * kFull;
  if (text.size() == 1) return value;
  // Five characters allow for three decimals, as in "0.125". "1." passes, with no decimals to add.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  // The first decimal counts hundreds of thousandths: "0.25" gives 0 + 2 * 100 + 5 * 10 = 250.
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  // Refuses what the digit checks let through above one, such as "1.5", which comes to 1500.
  if (value > kFull) return std::nullopt;
  return value;
}

// The q of one element's parameters ("q=0.5"); 1 when there is none, nothing when invalid.
std::optional<int> weight_of(std::string_view parameters) {
  int weight = kFull;
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    const auto parameter = trim(parameters.substr(0, semicolon));
    // Without the npos test, semicolon + 1 would wrap to 0 and the same parameter would be read
    // for ever.
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const auto eq = parameter.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals(trim(parameter.substr(0, eq)), "q")) continue;
    const auto q = parse_qvalue(trim(parameter.substr(eq + 1)));
    if (!q) return std::nullopt;
    // The loop goes on, so the last of several q parameters counts, and an invalid one still voids
    // the element.
    weight = *q;
  }
  return weight;
}

void take_element(std::string_view element, Weights& weights) {
  const auto semicolon = element.find(';');
  const auto name = trim(element.substr(0, semicolon));
  if (name.empty()) return;
  const auto weight = weight_of(
      semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1));
  if (!weight) return;
  if (name == "*") {
    weights.any = *weight;
  } else if (equals(name, "identity")) {
    weights.identity = *weight;
  } else if (equals(name, "x-gzip")) {
    weights.coding[static_cast<std::size_t>(Coding::Gzip)] = *weight;
  } else {
    // An unknown name matches nothing and leaves the weights alone. A coding named twice keeps its
    // later weight.
    for (std::size_t i = 0; i < kCodingCount; ++i) {
      if (equals(name, coding_name(static_cast<Coding>(i)))) weights.coding[i] = *weight;
    }
  }
}

}  // namespace

std::optional<Coding> choose_coding(const http::request_header<>& request,
                                    std::span<const Coding> available) {
  Weights weights;
  const auto [begin, end] = request.equal_range(http::field::accept_encoding);
  for (auto it = begin; it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      take_element(list.substr(0, comma), weights);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  std::optional<Coding> best;
  // Starting from 0 with a strict comparison keeps out both refused codings (0) and unset ones
  // (-1), and leaves a tie with the earlier coding.
  int best_weight = 0;
  for (const auto coding : available) {
    auto weight = weights.coding[static_cast<std::size_t>(coding)];
    // A coding named with q=0 holds 0, not kUnset, so "*" cannot bring it back.
    if (weight == kUnset) weight = weights.any;
    if (weight > best_weight) {
      best = coding;
      best_weight = weight;
    }
  }
  // "gzip;q=0.5, identity" compares 1000 with 500 and sends the file's own bytes. An identity not
  // named is -1 and cannot win.
  if (best && weights.identity > best_weight) return std::nullopt;
  return best;
}

}  // namespace tvcr::spa
