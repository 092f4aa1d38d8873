// Method identifiers against b3sum, the CBOR handshake messages against python's cbor2, and the
// bounded CBOR check.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "zov-rpc/src/cbor.h"
#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/schema.h"

namespace zov_rpc {
namespace {

// Returns what the command writes to standard output, or an empty string when popen fails. The
// exit status from pclose is dropped, so callers must judge success by the text alone. Standard
// error is collected just when the command itself redirects it.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The first 8 bytes of b3sum's digest of `text`, read as a little-endian u64.
std::uint64_t b3sum_u64(const std::string& text) {
  // The text goes between single quotes, so it must not contain one. printf '%s' adds no newline,
  // which would change the digest.
  const std::string hex = run("printf '%s' '" + text + "' | b3sum --no-names");
  EXPECT_GE(hex.size(), 16u) << "b3sum output: " << hex;
  std::uint64_t v = 0;
  // Two hex digits make one byte, taken from byte 7 down to byte 0, so byte 0 ends up lowest. A
  // digest starting 0102000000000000 gives 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::stoul(hex.substr(2 * i, 2), nullptr, 16);
  return v;
}

TEST(MethodId, EqualsB3sumOfKebabNames) {
  const std::vector<std::pair<const char*, const char*>> methods = {
      {"feed", "zov.feed"},
      {"load_engine", "zov.load-engine"},
      {"get_stats", "zov.get-stats"},
      {"transcribe_samples", "zov.transcribe-samples"},
  };
  for (const auto& [method, text] : methods) {
    EXPECT_EQ(schema::kebab_case(method), std::string(text).substr(4));
    EXPECT_EQ(schema::method_id("Zov", method), b3sum_u64(text)) << text;
  }
  EXPECT_EQ(schema::kebab_case("LoadEngine"), "load-engine");
}

TEST(Handshake, MessagesRoundTripAndFieldlessLetsGoForms) {
  Hello hello;
  hello.connection_settings = {Parity::Odd, 32, 8};
  hello.resume_key = Bytes(16, 7);
  hello.metadata = {{"qem-service", std::string("Zov"), 0}, {"blob", Bytes{1, 2}, 5}};
  auto back = decode_handshake(encode_handshake(hello));
  ASSERT_TRUE(back.has_value()) << back.error().what();
  const auto& h = std::get<Hello>(*back);
  EXPECT_EQ(h.connection_settings, hello.connection_settings);
  EXPECT_EQ(h.resume_key, hello.resume_key);
  EXPECT_EQ(h.metadata, hello.metadata);

  // A message without fields may arrive as a map to null, a map to an empty map, or a bare string.
  // The leniency ends there: WrongShapesAreDecodeErrors expects LetsGo with the number 1 to be
  // refused.
  for (const cbor::Json& letsgo : {cbor::Json{{"LetsGo", nullptr}}, cbor::Json{{"LetsGo", cbor::Json::object()}},
                                   cbor::Json("LetsGo")}) {
    auto m = decode_handshake(cbor::encode(letsgo));
    ASSERT_TRUE(m.has_value()) << letsgo.dump();
    EXPECT_TRUE(std::holds_alternative<LetsGo>(*m));
  }
  auto sorry = decode_handshake(encode_handshake(Sorry{"no"}));
  EXPECT_EQ(std::get<Sorry>(*sorry).reason, "no");
}

TEST(Handshake, HelloYourselfDecodedByCbor2) {
  // Settings, retry support and resume key are left untouched, so the values the script expects
  // for them (Even, 64, 16, False, None) are the struct's defaults.
  HelloYourself answer;
  answer.message_payload_schema = schema::message_payload_schema();
  answer.metadata = {{"qem-service", std::string("Noop"), 0}};
  const Bytes bytes = encode_handshake(answer);
  const std::string path = ::testing::TempDir() + "hello_yourself.cbor";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The loaded dict keeps the encoded key order, so comparing key lists also checks field order.
  // The schema list must start with MessagePayload, hold no id twice and contain each type_id that
  // a Concrete reference names, so that a receiver can resolve them all.
  const std::string script = R"PY(
import cbor2, sys
m = cbor2.load(open(sys.argv[1], 'rb'))
(name, c), = m.items()
assert name == 'HelloYourself', name
assert list(c) == ['connection_settings', 'message_payload_schema', 'supports_retry', 'resume_key', 'metadata'], list(c)
s = c['connection_settings']
assert list(s) == ['parity', 'max_concurrent_requests', 'initial_channel_credit']
assert s['parity'] == {'Even': None} and s['max_concurrent_requests'] == 64 and s['initial_channel_credit'] == 16, s
assert c['supports_retry'] is False and c['resume_key'] is None
assert c['metadata'] == [{'key': 'qem-service', 'value': {'String': 'Noop'}, 'flags': 0}], c['metadata']
schemas = c['message_payload_schema']
root = schemas[0]['kind']['Enum']
assert root['name'] == 'MessagePayload', root['name']
assert [v['name'] for v in root['variants']] == ['ProtocolError', 'ConnectionOpen', 'ConnectionAccept',
    'ConnectionReject', 'ConnectionClose', 'RequestMessage', 'SchemaMessage', 'ChannelMessage', 'Ping', 'Pong']
assert [v['index'] for v in root['variants']] == list(range(10))
ids = {s['id'] for s in schemas}
assert len(ids) == len(schemas), 'a schema listed twice'
def refs(x):
    if isinstance(x, dict):
        if 'Concrete' in x and isinstance(x['Concrete'], dict) and 'type_id' in x['Concrete']:
            yield x['Concrete']['type_id']
        for v in x.values(): yield from refs(v)
    elif isinstance(x, list):
        for v in x: yield from refs(v)
missing = set(refs(schemas)) - ids
assert not missing, missing
names = {s['kind'][k]['name'] for s in schemas for k in s['kind'] if k in ('Struct', 'Enum')}
assert {'ConnectionSettings', 'MetadataEntry', 'MetadataValue', 'Parity', 'RequestBody', 'ChannelBody', 'BindingDirection'} <= names, names
print('ok')
)PY";
  const std::string script_path = ::testing::TempDir() + "hello_yourself.py";
  std::ofstream(script_path) << script;
  EXPECT_EQ(run(std::string(ZOV_PYTHON) + " " + script_path + " " + path + " 2>&1"), "ok\n");
}

TEST(Handshake, SchemaIdsAreStructural) {
  schema::SchemaSet a, b;
  const auto sa = a.structure("FeedResult", {{"text", a.primitive(schema::PrimitiveType::String)}});
  const auto sb = b.structure("FeedResult", {{"text", b.primitive(schema::PrimitiveType::String)}});
  // Same type name and field name as before; just the field type moves from String to Bytes, and
  // that alone must change the reference.
  const auto other = b.structure("FeedResult", {{"text", b.primitive(schema::PrimitiveType::Bytes)}});
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, other);
  // Closure: root first, each schema once, skipping those already sent.
  const auto r = a.call_result(sa, std::nullopt);
  const auto all = a.closure(r);
  EXPECT_EQ(all.front()->id, r.type_id);
  const auto rest = a.closure(r, {sa.type_id});
  for (const auto* s : rest) EXPECT_NE(s->id, sa.type_id);
  // The strict comparison proves that the skipped id was in the full closure. Without it the loop
  // above would also pass if the id had been absent from the start.
  EXPECT_LT(rest.size(), all.size());
}

TEST(Cbor, RefusesUnboundedOrMalformedItems) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // 0x81 opens an array of one item, and the final zero completes the innermost one, so depth is
  // the sole reason to refuse this input.
  Bytes deep(200, 0x81);  // arrays nested 200 deep
  deep.push_back(0x00);
  // The oversized headers claim far more than follows: 2^32 array items with one byte left,
  // 268,435,456 map pairs with none, and 4,294,967,295 text bytes with one. They must be refused
  // by comparing the claim with the remaining input.
  const std::vector<Case> cases = {
      {"nesting past the bound", deep},
      {"array count beyond input", {0x9B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"map count beyond input", {0xBA, 0x10, 0x00, 0x00, 0x00, 0x01}},
      {"text longer than input", {0x7A, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"bad UTF-8 text", {0x62, 0xC3, 0x28}},
      {"tag", {0xC1, 0x00}},
      {"trailing bytes", {0x00, 0x00}},
      {"truncated", {0x82, 0x00}},
      {"reserved additional information", {0x1C}},
      {"stray break", {0xFF}},
      {"unterminated indefinite array", {0x9F, 0x00}},
  };
  for (const auto& c : cases) EXPECT_FALSE(cbor::decode(c.bytes).has_value()) << c.name;
  // The accepted counterpart: an indefinite array holding 1 and an indefinite text made of the
  // chunk "a", each closed by its own 0xFF.
  EXPECT_TRUE(cbor::decode(Bytes{0x9F, 0x01, 0x7F, 0x61, 'a', 0xFF, 0xFF}).has_value());
}

TEST(Handshake, WrongShapesAreDecodeErrors) {
  const std::vector<cbor::Json> bad = {
      cbor::Json(5),
      cbor::Json{{"Hello", nullptr}},
      cbor::Json{{"Hi", nullptr}},
      cbor::Json{{"Sorry", {{"reason", 3}}}},
      cbor::Json{{"LetsGo", 1}},
  };
  // These values pass through cbor::encode, so the bytes are well-formed CBOR and the refusal has
  // to come from the handshake layer's check of names and field types.
  for (const auto& j : bad) EXPECT_FALSE(decode_handshake(cbor::encode(j)).has_value()) << j.dump();
}

}  // namespace
}  // namespace zov_rpc
