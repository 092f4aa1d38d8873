/*
 * Backs the inline dlog template: the environment is read at the first query and the answer kept
 * in a function-local static, so later changes to the variable have no effect.
 */
#include "zov-rpc/src/dlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zov_rpc {

bool dlog_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("QEM_DLOG");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

// The explicit length is needed because a string_view need not end in a zero byte.
void dlog_line(std::string_view line) { std::fprintf(stderr, "[qem] %.*s\n", static_cast<int>(line.size()), line.data()); }

}  // namespace zov_rpc
