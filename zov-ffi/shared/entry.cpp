// The shared library's one load-time initialiser.
#include "zov-ffi/src/lib.h"

namespace {

__attribute__((constructor)) void zov_ffi_on_load() { zov_ffi::on_load(); }

}  // namespace
