#pragma once
// Header fields copied into one text, with views made once the list is whole: the one shape of
// a list of fields wherever they are gathered (a request laid out for the upstream, an answer's
// head as either protocol reads it). Reused from one message to the next, so a usual message
// costs no allocation.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/head_field.hpp"

namespace tvcr::http {

class FieldList {
 public:
  void clear() {
    text_.clear();
    sizes_.clear();
    views_.clear();
  }
  void add(std::string_view name, std::string_view value) {
    text_.append(name).append(value);
    sizes_.push_back(static_cast<std::uint32_t>(name.size()));
    sizes_.push_back(static_cast<std::uint32_t>(value.size()));
  }
  // The name in lower case, as HTTP/2 and our upstream requests write it.
  void add_lower(std::string_view name, std::string_view value) {
    for (char c : name) text_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    text_.append(value);
    sizes_.push_back(static_cast<std::uint32_t>(name.size()));
    sizes_.push_back(static_cast<std::uint32_t>(value.size()));
  }
  bool empty() const { return sizes_.empty(); }
  // Views of every field in order, valid until the list changes.
  std::span<const HeadField> views() {
    views_.clear();
    views_.reserve(sizes_.size() / 2);
    const std::string_view text = text_;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < sizes_.size(); i += 2) {
      views_.push_back({text.substr(at, sizes_[i]), text.substr(at + sizes_[i], sizes_[i + 1])});
      at += sizes_[i] + sizes_[i + 1];
    }
    return views_;
  }
  // An outsized list's memory goes back; a usual one keeps its capacity for the next message.
  void clear_keeping(std::size_t keep_bytes) {
    if (text_.capacity() > keep_bytes) {
      *this = FieldList();
    } else {
      clear();
    }
  }

 private:
  std::string text_;                  // names and values back to back
  std::vector<std::uint32_t> sizes_;  // each field's name and value sizes, in order
  std::vector<HeadField> views_;
};

}  // namespace tvcr::http
