// Reads one JSON case per line ({"input", "base", optional "pathname" and "search"}) and prints
// the URL API getters after parsing and setting, or {"failure":true}, one JSON line per case.
#include <iostream>
#include <optional>
#include <string>

#include "json.hpp"
#include "url/url.hpp"

namespace {

using tvcr::test::Json;
using tvcr::url::Url;

void write_string(std::string_view text) {
  std::cout << '"';
  for (char c : text) {
    // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, fall under 0x20
    // and be escaped as a control character. The cast lets bytes of 0x80 and up pass through
    // unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      std::cout << '\\' << c;
    } else if (b < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::cout << "\\u00" << kHex[b >> 4] << kHex[b & 15];
    } else {
      std::cout << c;
    }
  }
  std::cout << '"';
}

// An absent part and an empty one both give "", as the URL API getters do, so "?" with nothing
// after it shows in href but not in search.
std::string prefixed(char prefix, std::optional<std::string_view> part) {
  if (!part || part->empty()) return "";
  std::string out(1, prefix);
  out.append(*part);
  return out;
}

void write_url(const Url& url) {
  std::string host(url.host());
  // The port joins the host only when there is port text, so no host ends in a bare colon.
  if (!url.port_text().empty()) host.append(":").append(url.port_text());
  const std::pair<const char*, std::string> getters[] = {
      {"href", url.href()},
      {"protocol", std::string(url.scheme()) + ":"},
      {"username", std::string(url.username())},
      {"password", std::string(url.password())},
      {"host", host},
      {"hostname", std::string(url.host())},
      {"port", std::string(url.port_text())},
      {"pathname", std::string(url.path())},
      {"search", prefixed('?', url.query())},
      {"hash", prefixed('#', url.fragment())},
  };
  std::cout << '{';
  bool first = true;
  for (const auto& [name, value] : getters) {
    if (!first) std::cout << ',';
    first = false;
    write_string(name);
    std::cout << ':';
    write_string(value);
  }
  std::cout << "}\n";
}

// A base that fails to parse fails the whole case, just as a bad input does. The setters run after
// parsing, pathname before search.
std::optional<Url> run_case(const Json& item) {
  std::optional<Url> base;
  if (const Json* text = item.find("base"); text && text->is_string()) {
    auto parsed = tvcr::url::parse(text->str());
    if (!parsed) return std::nullopt;
    base = std::move(*parsed);
  }
  // The parser takes the base by pointer, so the optional holding it has to outlive this call.
  auto url = tvcr::url::parse(item.find("input")->str(), base ? &*base : nullptr);
  if (!url) return std::nullopt;
  if (const Json* path = item.find("pathname"); path && path->is_string()) {
    url->set_pathname(path->str());
  }
  if (const Json* search = item.find("search"); search && search->is_string()) {
    url->set_search(search->str());
  }
  return std::move(*url);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto item = Json::parse(line);
    if (!item || !item->find("input")) {
      // A malformed case ends the run with status 2, while a URL that does not parse is an
      // ordinary result with its own output line.
      std::cerr << "url_cli: bad case: " << line << "\n";
      return 2;
    }
    if (auto url = run_case(*item)) {
      write_url(*url);
    } else {
      std::cout << "{\"failure\":true}\n";
    }
  }
  return 0;
}
