// The library entry: logging, the runtime thread and its serving task, which waits for the host,
// takes the link, creates the backend and serves one RPC session until its caller closes it.
// The shared library's one load-time initialiser calls `on_load`.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "zov-ffi/src/backend.h"
#include "zov-rpc/src/link.h"

namespace zov_ffi {

// Installs the process's logging (ZovLogWriter, filter from SPDLOG_LEVEL, default "info"), then
// starts the runtime thread and detaches it.
void on_load();

// The backend's functions on the real engine: the built-in manifest, the engine load and a stats
// sampler started here ("zov-stats").
BackendFunctions library_backend_functions();

// The runtime thread's executor and the link it served, never destroyed (external, so that their
// stores stay and a leak checker sees them reachable).
extern asio::io_context* runtime_context;
extern zov_rpc::Link* served_link;

// The serving task, on the runtime thread's executor.
asio::awaitable<void> serve();

// The runtime thread's body: executor, serving task, end.
void runtime_thread_main();

}  // namespace zov_ffi
