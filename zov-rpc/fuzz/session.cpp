// A whole acceptor session over an in-memory link: the input is a list of frames (u16 little-endian
// length, then the bytes); with an odd first byte a valid prologue and handshake come first. Every
// session must end once the frames run out, with every call answered or cancelled. The executor,
// the handler and the establishment frames are made once and serve every input.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <deque>
#include <vector>

#include "vorel-core/src/log.h"
#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/session.h"

namespace {

using zov_rpc::Bytes;

class MemoryLink final : public zov_rpc::Link {
 public:
  std::deque<Bytes> frames;
  std::size_t sent = 0;

  asio::awaitable<vorel_core::Result<std::optional<zov_rpc::Frame>>> receive() override {
    if (frames.empty()) co_return std::optional<zov_rpc::Frame>();
    auto owner = std::make_shared<Bytes>(std::move(frames.front()));
    frames.pop_front();
    co_return std::optional<zov_rpc::Frame>(zov_rpc::Frame{*owner, owner});
  }
  vorel_core::Result<void> send(Bytes) override {
    ++sent;
    return {};
  }
};

class OkHandler final : public zov_rpc::CallHandler {
 public:
  OkHandler() : result_(set_.call_result(set_.primitive(zov_rpc::schema::PrimitiveType::Unit), std::nullopt)) {
    using P = zov_rpc::schema::PrimitiveType;
    args_ = set_.tuple({set_.structure("Args", {{"text", set_.primitive(P::String)},
                                                {"count", set_.option(set_.primitive(P::U32))}})});
  }
  asio::awaitable<Bytes> handle(zov_rpc::IncomingCall call) override {
    if (call.args.size() % 2 == 1) co_return zov_rpc::encode_rpc_error(zov_rpc::QemErrorKind::UnknownMethod);
    co_return zov_rpc::encode_ok({});
  }
  std::optional<zov_rpc::schema::TypeRef> response_type(std::uint64_t) const override { return result_; }
  // Every method takes Args, so arguments with schemas of the peer's are translated.
  std::optional<zov_rpc::schema::TypeRef> args_type(std::uint64_t) const override { return args_; }
  const zov_rpc::schema::SchemaSet& schemas() const override { return set_; }

 private:
  zov_rpc::schema::SchemaSet set_;
  zov_rpc::schema::TypeRef result_, args_;
};

// What every input shares: one executor, one handler and the frames of a valid establishment.
struct Shared {
  asio::io_context context;
  std::shared_ptr<OkHandler> handler = std::make_shared<OkHandler>();
  zov_rpc::AcceptorSettings settings = zov_rpc::default_acceptor_settings();
  std::vector<Bytes> establishment;
  Shared() {
    vorel_core::log::get("zov_rpc::session")->set_level(spdlog::level::off);  // protocol errors are expected
    const auto hello = zov_rpc::prologue_hello();
    establishment.emplace_back(hello.begin(), hello.end());
    zov_rpc::Hello h;
    h.connection_settings = {zov_rpc::Parity::Odd, 64, 16};
    establishment.push_back(zov_rpc::encode_handshake(h));
    establishment.push_back(zov_rpc::encode_handshake(zov_rpc::LetsGo{}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Shared shared;
  MemoryLink link;
  if (data[0] & 1) link.frames.assign(shared.establishment.begin(), shared.establishment.end());
  for (std::size_t pos = 1; pos + 2 <= size;) {
    const std::size_t n = data[pos] | (std::size_t{data[pos + 1]} << 8);
    pos += 2;
    const std::size_t take = n < size - pos ? n : size - pos;
    link.frames.emplace_back(data + pos, data + pos + take);
    pos += take;
  }
  bool ended = false;
  asio::co_spawn(
      shared.context,
      [&]() -> asio::awaitable<void> {
        auto session = co_await zov_rpc::accept_session(link, shared.handler, shared.settings);
        if (session) {
          (void)co_await (*session)->closed();
          co_await (*session)->shutdown();
          if ((*session)->in_flight() != 0) std::abort();
        }
        ended = true;
      },
      asio::detached);
  // The executor runs until this input's work is done; the next input restarts it.
  shared.context.restart();
  shared.context.run();
  if (!ended) std::abort();
  return 0;
}
