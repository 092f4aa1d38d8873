// `ZovDispatcher::handle` over (method index, argument bytes): the first byte picks one of the
// eleven methods (or an unknown identifier), the rest is the argument tuple. The stub backend
// re-encodes what it receives: an accepted tuple must encode back to the same bytes (non-minimal
// varints aside), and a refused one must never reach it.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>

#include "zov-services/src/dispatcher.h"
#include "zov-services/src/wire.h"

namespace {

using namespace zov_services;
using zov_rpc::Bytes;

const Bytes* g_args = nullptr;
bool g_called = false;

// An accepted tuple encodes back to its bytes. Non-minimal varints (a count, a length or an integer
// padded with zero groups) decode too, as everywhere in the RPC layer, and come back minimal: then
// the encoding is shorter and is itself a fixed point.
template <class... A>
void check(const A&... args) {
  g_called = true;
  const Bytes encoded = wire::put_tuple(args...);
  if (encoded == *g_args) return;
  if (encoded.size() >= g_args->size()) std::abort();
  auto again = wire::get_tuple<std::remove_cvref_t<A>...>(encoded);
  if (!again) std::abort();
  if (std::apply([](const auto&... v) { return wire::put_tuple(v...); }, *again) != encoded) std::abort();
}

class StubBackend final : public Zov {
 public:
  asio::awaitable<std::vector<RepoDownload>> required_downloads(std::string m) override {
    check(m);
    co_return std::vector<RepoDownload>{};
  }
  asio::awaitable<ZovResult<bool>> load_engine(std::string m, std::string c) override {
    check(m, c);
    co_return true;
  }
  asio::awaitable<ZovResult<std::string>> create_session(SessionConfig o) override {
    check(o);
    co_return std::string("session-1");
  }
  asio::awaitable<ZovResult<std::optional<FeedResult>>> feed(std::string id, std::vector<float> s) override {
    check(id, s);
    co_return std::optional<FeedResult>();
  }
  asio::awaitable<ZovResult<FeedResult>> finish_session(std::string id) override {
    check(id);
    co_return vorel_core::Unexpected(ZovError::session_not_found(id));
  }
  asio::awaitable<ZovResult<bool>> set_language(std::string id, std::string l) override {
    check(id, l);
    co_return true;
  }
  asio::awaitable<ZovResult<std::string>> transcribe_samples(std::vector<float> s) override {
    check(s);
    co_return std::string();
  }
  asio::awaitable<EngineStats> get_stats() override {
    check();
    co_return EngineStats{};
  }
  asio::awaitable<ZovResult<bool>> correct_load(std::string d, std::string e, float g, float r) override {
    check(d, e, g, r);
    co_return false;
  }
  asio::awaitable<ZovResult<bool>> correct_teach(std::string id, std::vector<EditResolution> r) override {
    check(id, r);
    co_return false;
  }
  asio::awaitable<ZovResult<bool>> correct_save() override {
    check();
    co_return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static ZovDispatcher dispatcher(std::make_shared<StubBackend>());
  const ServiceDescriptor& service = zov_service_descriptor();
  const std::size_t index = data[0] % (kZovMethodCount + 1);
  const std::uint64_t id = index < kZovMethodCount ? service.methods[index].id : zov_rpc::schema::method_id("Zov", "unknown");
  const Bytes args(data + 1, data + size);
  g_args = &args;
  g_called = false;
  asio::io_context io;
  Bytes reply;
  bool done = false;
  asio::co_spawn(io, dispatcher.handle(zov_rpc::IncomingCall{1, id, {}, args, nullptr}),
                 [&](std::exception_ptr e, Bytes r) {
                   if (e) std::abort();
                   reply = std::move(r);
                   done = true;
                 });
  io.run();
  if (!done || reply.empty()) std::abort();
  // Every reply is a `Result`: Ok (0) exactly when the backend ran and answered with a value.
  const bool refused = reply[0] == 1 && reply.size() > 1 && reply[1] != 0;  // an RPC error, not a user error
  if (refused == g_called) std::abort();
  return 0;
}
