// `ZovDispatcher`: the RPC session's handler of calls. One call becomes one call of the backend:
// the method is found by its identifier, the argument tuple decoded (trailing bytes refused), the
// backend awaited, and its value or `ZovError` encoded as the reply. Runs on the session's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zov-rpc/src/session.h"
#include "zov-services/src/service.h"

namespace zov_services {

// What a post-reply hook learns of a handled call.
struct CallOutcome {
  std::uint64_t method_id = 0;
  bool ok = false;  // the reply carries a success value (else a `ZovError`)
};

using PostReplyHook = std::function<asio::awaitable<void>(const CallOutcome&)>;

class ZovDispatcher final : public zov_rpc::CallHandler {
 public:
  explicit ZovDispatcher(std::shared_ptr<Zov> backend);

  asio::awaitable<zov_rpc::Bytes> handle(zov_rpc::IncomingCall call) override;
  // The method's result type; none for an unknown identifier.
  std::optional<zov_rpc::schema::TypeRef> response_type(std::uint64_t method_id) const override;
  // The method's argument tuple, so that arguments laid out by the host's own schemas are translated.
  std::optional<zov_rpc::schema::TypeRef> args_type(std::uint64_t method_id) const override;
  const zov_rpc::schema::SchemaSet& schemas() const override;

  // The default policy for every identifier, known or not.
  RetryPolicy retry_policy(std::uint64_t method_id) const;
  // False for all eleven methods and for unknown identifiers.
  bool args_have_channels(std::uint64_t method_id) const;
  std::optional<zov_rpc::schema::TypeRef> response_wire_shape(std::uint64_t method_id) const {
    return response_type(method_id);
  }

  void add_post_hook(PostReplyHook hook) { hooks_.push_back(std::move(hook)); }
  // Every hook with the outcome, the last registered first, each awaited before the next.
  asio::awaitable<void> run_post_hooks(CallOutcome outcome);

 private:
  std::shared_ptr<Zov> backend_;
  std::vector<PostReplyHook> hooks_;
};

}  // namespace zov_services
