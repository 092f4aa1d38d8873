#include "zov-ffi/src/lib.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include "vorel-core/src/log.h"
#include "zov-ffi/src/endpoint.h"
#include "zov-ffi/src/engine.h"
#include "zov-ffi/src/log_writer.h"
#include "zov-ffi/src/stats.h"
#include "zov-rpc/src/session.h"
#include "zov-services/src/dispatcher.h"

namespace zov_ffi {

namespace {

spdlog::logger* logger() {
  static spdlog::logger* const l = vorel_core::log::get("zov_ffi").get();  // the registry keeps it past exit
  return l;
}

}  // namespace

// Kept for the life of the process: the thread that uses them is never joined, and frames the host
// still sends after the session arrive at the link's endpoint.
asio::io_context* runtime_context = nullptr;
zov_rpc::Link* served_link = nullptr;

BackendFunctions library_backend_functions() {
  BackendFunctions f;
  f.required_downloads = [](const std::string& model) { return zov_types::required_downloads(model); };
  f.load_engine = [](const std::string& model, const std::string& cache_dir) {
    return engine::load_engine(model, cache_dir);
  };
  f.get_stats = [sampler = stats::StatsSampler::create()] { return sampler.get(); };
  return f;
}

asio::awaitable<void> serve() {
  logger()->info("zov-ffi: waiting for accept");
  LinkEndpoint& endpoint = LinkEndpoint::process();
  co_await endpoint.wait_for_peer();
  auto link = endpoint.take_link();
  if (!link) {
    logger()->error("zov-ffi: accept failed: {}", link.error().what());
    co_return;
  }
  logger()->info("zov-ffi: accept succeeded, got link");
  logger()->info("zov-ffi: backend = vorel-runtime");
  logger()->info("zov-ffi: calling acceptor_on + establish");
  auto dispatcher =
      std::make_shared<zov_services::ZovDispatcher>(std::make_shared<VorelBackend>(library_backend_functions()));
  auto session = co_await zov_rpc::accept_session(**link, std::move(dispatcher), zov_rpc::default_acceptor_settings());
  if (!session) {
    logger()->error("zov-ffi: establish failed: {}", session.error().what());
    co_return;
  }
  logger()->info("zov-ffi: session established, waiting for caller close");
  co_await (*session)->closed();
  logger()->info("zov-ffi: caller closed, shutting down");
  co_await (*session)->shutdown();
  logger()->info("zov-ffi: session shutdown complete");
  // The link stays taken: the library serves one session per process.
  served_link = link->release();
}

void runtime_thread_main() {
  try {
    logger()->info("zov-ffi: runtime thread started");
    // Never destroyed: the thread is detached, so the process may exit while it waits.
    auto* context = runtime_context = new (std::nothrow) asio::io_context(1);
    if (context == nullptr) {
      logger()->error("zov-ffi: failed to create async runtime");
      return;
    }
    logger()->info("zov-ffi: async runtime created");
    asio::co_spawn(*context, serve(), asio::detached);
    context->run();
    logger()->info("zov-ffi: runtime thread exiting");
  } catch (...) {
    // A panic ends the thread as a thread would end; nothing crosses into the host.
  }
}

void on_load() {
  vorel_core::log::replace_sinks(std::make_shared<ZovLogWriter>());
  logger()->info("zov-ffi: dylib loaded, spawning runtime thread");
  try {
    std::thread(runtime_thread_main).detach();
  } catch (const std::system_error&) {
    vorel_core::panic("failed to spawn thread");
  }
}

}  // namespace zov_ffi
