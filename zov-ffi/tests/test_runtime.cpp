/*
 * Runs the accepting side of RPC sessions as coroutines on a background thread and builds the
 * frames a test sends as the host. serve() queues run(), which reports through a shared promise
 * once the session has ended or failed to start. The first link taken stays in link_ and carries
 * the later sessions.
 */
#include "zov-ffi/tests/test_runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "zov-ffi/src/endpoint.h"

namespace zov_ffi::test {

// Allocated and never deleted, so no destructor can meet a still joinable thread_ at process exit,
// which would call std::terminate.
Runtime& Runtime::instance() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// The guard keeps run() from returning while nothing is queued. thread_ is declared last, so the
// members it uses exist before it starts.
Runtime::Runtime() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

std::future<Outcome> Runtime::serve(std::shared_ptr<zov_rpc::CallHandler> handler) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  asio::co_spawn(context_, run(std::move(handler), promise), asio::detached);
  return future;
}

// Queued work is dropped, not finished, so collect outcomes first. Call it from another thread, as
// a thread cannot join itself.
void Runtime::stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> Runtime::run(std::shared_ptr<zov_rpc::CallHandler> handler,
                                   std::shared_ptr<std::promise<Outcome>> promise) {
  Outcome outcome;
  if (!link_) {
    co_await LinkEndpoint::process().wait_for_peer();
    auto taken = LinkEndpoint::process().take_link();
    if (!taken) {
      // link_ stays empty here, so the next serve() tries to take the link again.
      outcome.establish_error = taken.error().what();
      promise->set_value(outcome);
      co_return;
    }
    link_ = std::move(*taken);
  }
  auto session = co_await zov_rpc::accept_session(*link_, std::move(handler), zov_rpc::default_acceptor_settings());
  if (!session) {
    outcome.establish_error = session.error().what();
  } else {
    outcome.close_reason = co_await (*session)->closed();
    // Awaited before the promise is set, so a caller holding the outcome knows that shutdown has
    // finished.
    co_await (*session)->shutdown();
  }
  promise->set_value(outcome);
}

Bytes to_bytes(const zov_rpc::PrologueFrame& f) { return Bytes(f.begin(), f.end()); }

zov_rpc::Hello host_hello(std::uint32_t credit) {
  zov_rpc::Hello hello;
  hello.parity = zov_rpc::Parity::Odd;
  hello.connection_settings = {zov_rpc::Parity::Odd, 64, credit};
  hello.metadata = {{"qem-service", std::string("Zov"), 0}};
  return hello;
}

Bytes message(const zov_rpc::Message& m) { return zov_rpc::encode_message(m); }

Bytes call_frame(std::uint64_t id, std::uint64_t method, const Bytes& args, const Bytes& schemas) {
  return message({0, zov_rpc::RequestMessage{id, zov_rpc::Call{method, {}, args, schemas}}});
}

Bytes cancel_frame(std::uint64_t id) { return message({0, zov_rpc::RequestMessage{id, zov_rpc::Cancel{}}}); }

void send_opening(TestHost& host) {
  host.send(to_bytes(zov_rpc::prologue_hello()));
  host.send(zov_rpc::encode_handshake(host_hello()));
  host.send(zov_rpc::encode_handshake(zov_rpc::LetsGo{}));
}

std::optional<ReplyFrame> parse_reply(const Bytes& frame) {
  auto m = zov_rpc::decode_message(frame);
  if (!m) return std::nullopt;
  auto* req = std::get_if<zov_rpc::RequestMessage>(&m->payload);
  // A non-null resp implies a non-null req, which makes req->id valid below.
  auto* resp = req ? std::get_if<zov_rpc::Response>(&req->body) : nullptr;
  if (resp == nullptr) return std::nullopt;
  return ReplyFrame{req->id, Bytes(resp->ret.begin(), resp->ret.end()), Bytes(resp->schemas.begin(), resp->schemas.end())};
}

}  // namespace zov_ffi::test
