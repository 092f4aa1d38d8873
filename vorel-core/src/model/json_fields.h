// Checked readers of JSON object fields for the configuration documents. Unlike the JSON
// library's own conversions they refuse a negative or fractional number for an unsigned field,
// a fraction for an integer field and a number for a bool. Errors name the field's key path.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::model::json_fields {

using json = nlohmann::json;

// Where a value sits in the document ("thinker_config.text_config.head_dim").
inline std::string join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

inline Result<uint64_t> as_unsigned(const json& v, std::string_view path) {
  if (!v.is_number_unsigned()) return fail(fmt::format("invalid type at {}: expected an unsigned integer", path));
  return v.get<uint64_t>();
}

inline Result<int64_t> as_i64(const json& v, std::string_view path) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  return fail(fmt::format("invalid type at {}: expected a signed 64-bit integer", path));
}

inline Result<double> as_f64(const json& v, std::string_view path) {
  if (!v.is_number()) return fail(fmt::format("invalid type at {}: expected a number", path));
  return v.get<double>();
}

inline Result<bool> as_bool(const json& v, std::string_view path) {
  if (!v.is_boolean()) return fail(fmt::format("invalid type at {}: expected a bool", path));
  return v.get<bool>();
}

inline Result<std::string> as_string(const json& v, std::string_view path) {
  if (!v.is_string()) return fail(fmt::format("invalid type at {}: expected a string", path));
  return v.get<std::string>();
}

// Reader of one JSON object: required, defaulted, optional, list and map fields by key.
class Object {
 public:
  static Result<Object> of(const json& v, std::string_view path) {
    if (!v.is_object()) return fail(fmt::format("invalid type at {}: expected an object", path.empty() ? "(root)" : path));
    return Object(v, path);
  }

  template <class F>
  auto required(std::string_view key, F read) const -> decltype(read(std::declval<const json&>(), key)) {
    const std::string at = join(path_, key);
    auto it = v_->find(key);
    if (it == v_->end()) return fail(fmt::format("missing field `{}` at {}", key, path_.empty() ? "(root)" : path_));
    return read(*it, at);
  }

  // Absent (or null) gives `fallback`.
  template <class T, class F>
  Result<T> or_default(std::string_view key, F read, T fallback) const {
    auto it = v_->find(key);
    if (it == v_->end() || it->is_null()) return fallback;
    return read(*it, join(path_, key));
  }

  // Absent or null gives none.
  template <class F>
  auto optional(std::string_view key, F read) const
      -> Result<std::optional<typename decltype(read(std::declval<const json&>(), key))::value_type>> {
    using T = typename decltype(read(std::declval<const json&>(), key))::value_type;
    auto it = v_->find(key);
    if (it == v_->end() || it->is_null()) return std::optional<T>();
    T value = ZOV_TRY(read(*it, join(path_, key)));
    return std::optional<T>(std::move(value));
  }

 private:
  Object(const json& v, std::string_view path) : v_(&v), path_(path) {}
  const json* v_;
  std::string path_;
};

// A JSON array read element by element.
template <class F>
auto list_of(F read) {
  return [read](const json& v, std::string_view path)
             -> Result<std::vector<typename decltype(read(v, path))::value_type>> {
    using T = typename decltype(read(v, path))::value_type;
    if (!v.is_array()) return fail(fmt::format("invalid type at {}: expected an array", path));
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) out.push_back(ZOV_TRY(read(v[i], fmt::format("{}[{}]", path, i))));
    return out;
  };
}

// A JSON object read as a map from key to value.
template <class F>
auto map_of(F read) {
  return [read](const json& v, std::string_view path)
             -> Result<std::unordered_map<std::string, typename decltype(read(v, path))::value_type>> {
    using T = typename decltype(read(v, path))::value_type;
    if (!v.is_object()) return fail(fmt::format("invalid type at {}: expected an object", path));
    std::unordered_map<std::string, T> out;
    for (const auto& [key, value] : v.items()) out.emplace(key, ZOV_TRY(read(value, join(path, key))));
    return out;
  };
}

// Parses document text; a syntax error names the position.
inline Result<json> parse_document(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace vorel_core::model::json_fields
