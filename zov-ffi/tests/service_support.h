// The `Zov` service as the host reaches it: the test host's frames through the link endpoint, the
// acceptor, the dispatcher and the backend with scripted sessions.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "zov-ffi/tests/backend_support.h"
#include "zov-ffi/tests/test_runtime.h"
#include "zov-services/src/dispatcher.h"
#include "zov-services/src/wire.h"

namespace zov_ffi::test {

inline std::uint64_t zov_method(const char* name) { return zov_rpc::schema::method_id("Zov", name); }

template <class... A>
Bytes zov_call(std::uint64_t request_id, const char* method, const A&... args) {
  return call_frame(request_id, zov_method(method), zov_services::wire::put_tuple(args...));
}

// The success value of an encoded result; none for an error.
template <class T>
std::optional<T> ok_value(const Bytes& ret) {
  zov_rpc::compact::Reader r(ret);
  auto tag = r.varint();
  if (!tag || *tag != 0) return std::nullopt;
  T value{};
  if (!zov_services::wire::get(r, value) || !r.finish()) return std::nullopt;
  return value;
}

// The RPC layer's error kind of an encoded result; none for a success.
inline std::optional<zov_rpc::QemErrorKind> rpc_error(const Bytes& ret) {
  zov_rpc::compact::Reader r(ret);
  auto tag = r.varint();
  auto kind = r.varint();
  if (!tag || *tag != 1 || !kind) return std::nullopt;
  return static_cast<zov_rpc::QemErrorKind>(*kind);
}

// The resident size of the process.
inline std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace zov_ffi::test
