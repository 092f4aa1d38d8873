/*
 * Routes a call by its identifier to an entry of the method table, which decodes the arguments,
 * runs the backend and encodes the reply. The service descriptor supplies the index for that table
 * and answers the type and schema queries. Only calls whose arguments decode reach the post hooks.
 */
#include "zov-services/src/dispatcher.h"

#include "zov-services/src/method_table.h"

namespace zov_services {

// The backend must not be null, because handle dereferences it without a test.
ZovDispatcher::ZovDispatcher(std::shared_ptr<Zov> backend) : backend_(std::move(backend)) {}

asio::awaitable<zov_rpc::Bytes> ZovDispatcher::handle(zov_rpc::IncomingCall call) {
  // Arguments always arrive here as encoded bytes (the acceptor has already translated a host's
  // own layout), so there is no decoded form to refuse.
  const ServiceDescriptor& service = zov_service_descriptor();
  const auto index = service.find(call.method_id);
  if (!index) co_return zov_rpc::encode_rpc_error(zov_rpc::QemErrorKind::UnknownMethod);
  detail::Invocation invocation;
  // The index comes from the descriptor, so the method table must list its methods in the same
  // order.
  zov_rpc::Bytes reply = co_await detail::method_table()[*index].invoke(*backend_, call.args, invocation);
  // On a decode error the reply from invoke is dropped, and the hooks do not run.
  if (invocation.decode_error)
    co_return zov_rpc::encode_rpc_error(zov_rpc::QemErrorKind::InvalidPayload, *invocation.decode_error);
  // Awaited before the reply is returned, so a slow hook delays the reply.
  co_await run_post_hooks(CallOutcome{call.method_id, invocation.ok});
  co_return reply;
}

std::optional<zov_rpc::schema::TypeRef> ZovDispatcher::response_type(std::uint64_t method_id) const {
  const ServiceDescriptor& service = zov_service_descriptor();
  const auto index = service.find(method_id);
  if (!index) return std::nullopt;
  return service.methods[*index].result;
}

std::optional<zov_rpc::schema::TypeRef> ZovDispatcher::args_type(std::uint64_t method_id) const {
  const ServiceDescriptor& service = zov_service_descriptor();
  const auto index = service.find(method_id);
  if (!index) return std::nullopt;
  return service.methods[*index].args;
}

const zov_rpc::schema::SchemaSet& ZovDispatcher::schemas() const { return zov_service_descriptor().schemas; }

RetryPolicy ZovDispatcher::retry_policy(std::uint64_t) const { return RetryPolicy{}; }

bool ZovDispatcher::args_have_channels(std::uint64_t method_id) const {
  const ServiceDescriptor& service = zov_service_descriptor();
  const auto index = service.find(method_id);
  return index && service.methods[*index].args_have_channels;
}

asio::awaitable<void> ZovDispatcher::run_post_hooks(CallOutcome outcome) {
  // Iterating over hooks_ itself would break if an added hook reallocated it during a co_await. A
  // hook added now first runs in a later pass.
  const std::vector<PostReplyHook> hooks = hooks_;  // a hook may add hooks while it runs
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) co_await (*it)(outcome);
}

}  // namespace zov_services
