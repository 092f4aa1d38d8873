// CBOR items from outside input: a bounded structural check (item size and data-item count,
// nesting, lengths and counts against the bytes that remain, UTF-8 text, no tags) runs before
// nlohmann-json decodes the item, so no item builds a tree larger than a few MiB.
#pragma once

#include <nlohmann/json.hpp>

#include "zov-rpc/src/compact.h"

namespace zov_rpc::cbor {

using Json = nlohmann::ordered_json;
using vorel_core::Result;

inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxItemBytes = std::size_t{1} << 20;
// Every encoded item counts: containers, map keys and values, strings, numbers.
inline constexpr std::size_t kMaxDataItems = 65536;

// Checks that `bytes` hold exactly one well-formed CBOR item within the limits.
Result<void> check_item(compact::ByteView bytes);
// check_item, then decode.
Result<Json> decode(compact::ByteView bytes);
compact::Bytes encode(const Json& value);

// Field readers of records and enums in the CBOR conventions of the handshake and schemas.
Result<const Json*> field(const Json& record, std::string_view name);
Result<std::uint64_t> unsigned_field(const Json& record, std::string_view name, std::uint64_t max);
Result<std::string> string_field(const Json& record, std::string_view name);
Result<bool> bool_field(const Json& record, std::string_view name);
// An enum value: a one-entry map {variant: content}, or a bare variant name for a variant without
// content. Returns the variant name and its content (null when it has none).
Result<std::pair<std::string, const Json*>> enum_value(const Json& value);
Json enum_json(std::string_view variant, Json content = nullptr);

}  // namespace zov_rpc::cbor
