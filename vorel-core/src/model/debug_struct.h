// Diagnostic text of records: `Name { field: value, ... }`, strings quoted, optionals as
// Some(..)/None, lists in brackets, maps in braces sorted by key.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorel-core/src/exception.h"

namespace vorel_core::model {

// Declared ahead of the specialisations because they call it on their element types.
// Argument-dependent lookup for a `std::string` or a number would not search this namespace, so
// nested lists, optionals and maps need this declaration to recurse.
template <class T>
std::string debug_value(const T& v);

namespace detail {
// A class template does the dispatch because function templates cannot be partially specialised,
// which the optional, vector and map cases need.
template <class T>
struct DebugValue {
  static std::string of(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return fmt::format("{}", v);
    } else {
      return debug(v);  // a record's own debug() found by argument-dependent lookup
    }
  }
};
template <>
struct DebugValue<std::string> {
  static std::string of(const std::string& v) { return debug_quote(v); }
};
template <class T>
struct DebugValue<std::optional<T>> {
  static std::string of(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", debug_value(*v)) : std::string("None");
  }
};
template <class T>
struct DebugValue<std::vector<T>> {
  static std::string of(const std::vector<T>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_value(v[i]);
    return out + "]";
  }
};
template <class T>
struct DebugValue<std::unordered_map<std::string, T>> {
  static std::string of(const std::unordered_map<std::string, T>& v) {
    // Hash map order is unspecified, so entries are sorted here to give equal maps equal text. The
    // views and pointers refer into `v`, which outlives this call, so no key or value is copied.
    std::map<std::string_view, const T*> sorted;
    for (const auto& [k, x] : v) sorted.emplace(k, &x);
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : sorted) {
      out += fmt::format("{}{}: {}", first ? "" : ", ", debug_quote(k), debug_value(*x));
      first = false;
    }
    return out + "}";
  }
};
}  // namespace detail

template <class T>
std::string debug_value(const T& v) {
  return detail::DebugValue<T>::of(v);
}

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    // The first field opens the brace and later ones add a comma: name `A` with fields `x` = 1 and
    // `y` = true finishes as `A { x: 1, y: true }`.
    out_ += fmt::format("{}{}: {}", first_ ? " { " : ", ", name, debug_value(v));
    first_ = false;
    return *this;
  }
  // A record without fields prints as its bare name, with no braces.
  std::string finish() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace vorel_core::model
