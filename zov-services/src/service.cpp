/*
 * Builds the descriptor of the service from the method table and looks methods up by id. Each
 * row's schema builders write into the one `SchemaSet` that the descriptor keeps, and the finished
 * object is created once and then shared by reference.
 */
#include "zov-services/src/service.h"

#include "zov-services/src/method_table.h"
#include "zov-services/src/wire.h"

namespace zov_services {

namespace {

ServiceDescriptor build_descriptor() {
  ServiceDescriptor d;
  d.name = "Zov";
  d.doc = "Streaming speech recognition: model downloads and loading, sessions fed with samples, "
          "one-shot transcription and resource figures.";
  const auto& table = detail::method_table();
  // Built once before the loop, so the fallible methods share one reference to the error type.
  const zov_rpc::schema::TypeRef error = wire::schema_of<ZovError>(d.schemas);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const detail::MethodEntry& e = table[i];
    MethodDescriptor& m = d.methods[i];
    m.service = d.name;
    m.method = e.name;
    m.arg_names = e.arg_names;
    m.args = e.args_schema(d.schemas);
    m.fallible = e.fallible;
    // A method without a user error passes no error type, so its result schema differs from that
    // of a fallible method.
    m.result = d.schemas.call_result(e.ok_schema(d.schemas), e.fallible ? std::optional(error) : std::nullopt);
    m.doc = e.doc;
    // The id comes from the names alone, so renaming a method changes the id that callers must
    // send.
    m.id = zov_rpc::schema::method_id(d.name, e.name);
  }
  return d;
}

}  // namespace

std::optional<std::size_t> ServiceDescriptor::find(std::uint64_t id) const {
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (methods[i].id == id) return i;
  }
  return std::nullopt;
}

const ServiceDescriptor& zov_service_descriptor() {
  // Never destroyed: the runtime thread may still decode calls while the host process exits.
  static const ServiceDescriptor& descriptor = *new ServiceDescriptor(build_descriptor());
  return descriptor;
}

}  // namespace zov_services
