#pragma once
// A small JSON reader for the web-platform-tests data files.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tvcr::test {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  explicit Json(bool b) : v_(b) {}
  explicit Json(double d) : v_(d) {}
  explicit Json(std::string s) : v_(std::move(s)) {}
  explicit Json(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  explicit Json(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_object() const { return std::holds_alternative<std::shared_ptr<Object>>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& str() const { return std::get<std::string>(v_); }
  const Array& array() const { return *std::get<std::shared_ptr<Array>>(v_); }
  const Object& object() const { return *std::get<std::shared_ptr<Object>>(v_); }
  // Member lookup; nullptr when absent or when this is not an object.
  const Json* find(std::string_view key) const;

  // Parses UTF-8 JSON text. A lone surrogate escape becomes U+FFFD, as in a JavaScript string
  // converted to UTF-8. Returns nullopt on a syntax error.
  static std::optional<Json> parse(std::string_view text);
  static std::optional<Json> load(const std::string& path);

 private:
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

}  // namespace tvcr::test
