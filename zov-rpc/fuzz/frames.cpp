// Frames from a host: the first byte picks the decoder (message, handshake message, schema payload,
// translated value); a decoded message must encode back to the same bytes. A translated value is a
// u16 little-endian length, a schema payload of that length, then a value of its root, translated
// into a fixed layout of the library's; its result must translate again to itself.
#include <algorithm>
#include <cstdlib>

#include "zov-rpc/src/cbor.h"
#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/message.h"
#include "zov-rpc/src/translate.h"

namespace {

namespace schema = zov_rpc::schema;

struct Own {
  schema::SchemaSet set;
  schema::TypeRef root;
  schema::SchemaTable table;
  Own() {
    using P = schema::PrimitiveType;
    const auto u32 = set.primitive(P::U32);
    const auto kind = set.enumeration(
        "Kind", {schema::Variant::unit("Plain"), schema::Variant::newtype("Bytes", set.list(set.primitive(P::U8))),
                 schema::Variant::record("Pair", {{"left", u32}, {"right", set.primitive(P::I64)}})});
    const auto inner = set.structure("Inner", {{"flag", set.primitive(P::Bool)}, {"kind", kind}});
    root = set.tuple({set.structure(
        "Args", {{"text", set.primitive(P::String)}, {"count", set.option(u32)}, {"inner", inner},
                 {"samples", set.list(set.primitive(P::F32))}})});
    table.add_closure(set, root);
  }
};

void translate(zov_rpc::ByteView input) {
  static const Own own;
  if (input.size() < 2) return;
  const std::size_t n = std::min<std::size_t>(input[0] | (std::size_t{input[1]} << 8), input.size() - 2);
  auto payload = zov_rpc::cbor::decode(input.subspan(2, n));
  if (!payload || !payload->is_object() || !payload->contains("schemas") || !payload->contains("root")) return;
  auto root = schema::parse_ref((*payload)["root"]);
  if (!root || !(*payload)["schemas"].is_array()) return;
  schema::SchemaTable peer;
  for (const auto& record : (*payload)["schemas"]) {
    auto parsed = schema::parse_schema(record);
    if (!parsed) return;
    peer.insert(std::move(*parsed));
  }
  auto out = schema::translate(input.subspan(2 + n), peer, *root, own.table, own.root);
  if (!out) return;
  auto again = schema::translate(*out, own.table, schema::Ref::concrete(own.root), own.table, own.root);
  if (!again || *again != *out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zov_rpc::ByteView frame(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto message = zov_rpc::decode_message(frame);
      if (message) {
        // Non-minimal varints decode too, so the input itself need not come back; its encoding must.
        const zov_rpc::Bytes encoded = zov_rpc::encode_message(*message);
        auto again = zov_rpc::decode_message(encoded);
        if (!again || zov_rpc::encode_message(*again) != encoded) std::abort();
      }
      break;
    }
    case 1: {
      auto message = zov_rpc::decode_handshake(frame);
      if (message) {
        auto again = zov_rpc::decode_handshake(zov_rpc::encode_handshake(*message));
        if (!again || again->index() != message->index()) std::abort();
      }
      break;
    }
    case 2:
      (void)zov_rpc::cbor::decode(frame);
      break;
    default:
      translate(frame);
      break;
  }
  return 0;
}
