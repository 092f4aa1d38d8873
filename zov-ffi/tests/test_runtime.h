// The library's side of the link tests, as its runtime thread runs it: one executor thread that
// waits for the host, takes the link once for the process and serves one RPC session at a time
// with a given handler. Also the host's frames of a conversation and the parsing of the library's
// replies. Shared by the link and service tests and the service benchmark.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "zov-ffi/tests/test_host.h"
#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/session.h"

namespace zov_ffi::test {

struct Outcome {
  std::string establish_error;  // empty when the session was established
  std::string close_reason;
};

class Runtime {
 public:
  static Runtime& instance();

  // Serves one session with `handler`: waits for the peer (and takes the link) on first use, then
  // prologue, handshake and calls until the session closes, then shuts it down.
  std::future<Outcome> serve(std::shared_ptr<zov_rpc::CallHandler> handler);

  // Runs `f` on the executor thread and waits for it.
  template <class F>
  auto on_executor(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(context_, [&task] { task(); });
    return result.get();
  }

  zov_rpc::Link* link() { return link_.get(); }
  void stop();

 private:
  Runtime();
  asio::awaitable<void> run(std::shared_ptr<zov_rpc::CallHandler> handler, std::shared_ptr<std::promise<Outcome>> promise);

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<zov_rpc::Link> link_;
  std::thread thread_;
};

Bytes to_bytes(const zov_rpc::PrologueFrame& f);
zov_rpc::Hello host_hello(std::uint32_t credit = 16);
Bytes message(const zov_rpc::Message& m);
Bytes call_frame(std::uint64_t id, std::uint64_t method, const Bytes& args, const Bytes& schemas = {});
Bytes cancel_frame(std::uint64_t id);
// The frames that open a session from the host's side: prologue hello, Hello, LetsGo.
void send_opening(TestHost& host);

// A response's id and its ret and schema bytes.
struct ReplyFrame {
  std::uint64_t id = 0;
  Bytes ret;
  Bytes schemas;
};
// The response in a library frame; none for any other message.
std::optional<ReplyFrame> parse_reply(const Bytes& frame);

}  // namespace zov_ffi::test
