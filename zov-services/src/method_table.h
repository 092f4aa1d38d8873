// The eleven `Zov` methods in descriptor order, each with its argument names, its schemas and the
// invoker that decodes its argument tuple, calls the backend and encodes the reply. The descriptor
// and the dispatcher are both built from this one table.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov-rpc/src/message.h"
#include "zov-services/src/service.h"

namespace zov_services::detail {

// What an invoker tells the dispatcher besides the reply.
struct Invocation {
  std::optional<std::string> decode_error;  // the arguments did not decode; the backend was not called
  bool ok = false;                          // the backend's result was a success value
};

using Invoker = asio::awaitable<zov_rpc::Bytes> (*)(Zov& backend, zov_rpc::ByteView args, Invocation& invocation);

struct MethodEntry {
  std::string_view name;
  std::vector<std::string_view> arg_names;
  std::string_view doc;
  zov_rpc::schema::TypeRef (*args_schema)(zov_rpc::schema::SchemaSet&);
  zov_rpc::schema::TypeRef (*ok_schema)(zov_rpc::schema::SchemaSet&);
  bool fallible = false;
  Invoker invoke = nullptr;
};

const std::array<MethodEntry, kZovMethodCount>& method_table();

}  // namespace zov_services::detail
