// Debug lines of the RPC layer on standard error, written only when QEM_DLOG is exactly "1"
// (read once per process).
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace zov_rpc {

bool dlog_enabled();
void dlog_line(std::string_view line);

template <class... Args>
void dlog(fmt::format_string<Args...> format, Args&&... args) {
  if (dlog_enabled()) dlog_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zov_rpc
