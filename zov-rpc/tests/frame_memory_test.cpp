// What one frame from the host can make the library hold: a CBOR item (handshake message, schema
// payload) above 1 MiB or 65,536 data items is refused before a tree is built, a metadata list
// longer than 256 entries is refused before anything is reserved. The library's own handshake and
// ordinary host frames still decode.
//
// The global allocation functions of this test program count the bytes requested while a meter
// is running.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zov-rpc/src/cbor.h"
#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/message.h"
#include "zov-rpc/src/schema.h"

namespace {

std::atomic<bool> g_metering{false};
std::atomic<std::size_t> g_requested{0};

void* counted_alloc(std::size_t n) {
  if (g_metering.load(std::memory_order_relaxed)) g_requested.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zov_rpc {
namespace {

// Bytes requested from operator new while `f` runs.
template <class F>
std::size_t requested_by(F&& f) {
  g_requested = 0;
  g_metering = true;
  f();
  g_metering = false;
  return g_requested.load();
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

void put_be(Bytes& out, std::uint8_t major, std::uint64_t arg) {
  out.push_back(static_cast<std::uint8_t>(major << 5 | 27));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

// {"Hello": [0, 0, ...]} with `zeros` array items.
Bytes hello_of_zeros(std::size_t zeros) {
  Bytes out{0xA1, 0x65, 'H', 'e', 'l', 'l', 'o'};
  put_be(out, 4, zeros);
  out.resize(out.size() + zeros, 0x00);
  return out;
}

// A Call whose metadata holds `entries` entries of 4 bytes (empty key, U64 0, flags 0).
Bytes call_with_metadata(std::size_t entries) {
  compact::Writer w;
  w.varint(0);
  w.variant(5);
  w.varint(1);
  w.variant(0);
  w.varint(42);
  w.count(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    w.string("");
    w.variant(2);
    w.varint(0);
    w.varint(0);
  }
  w.payload({});
  w.bytes({});
  return std::move(w).take();
}

Metadata metadata_of(std::size_t entries) {
  Metadata md;
  for (std::size_t i = 0; i < entries; ++i) md.push_back({"key-" + std::to_string(i), std::uint64_t{i}, 0});
  return md;
}

TEST(FrameMemory, CborItemsAreBoundedBeforeATreeIsBuilt) {
  // A 16 MiB handshake frame is refused without building its tree.
  const Bytes frame = hello_of_zeros(16 * kMiB - 16);
  const std::size_t requested = requested_by([&] { EXPECT_FALSE(decode_handshake(frame).has_value()); });
  EXPECT_LT(requested, 64u * 1024) << "bytes requested while refusing a 16 MiB handshake frame";

  // 65,536 items in all (the map, its key, the array and 65,533 zeros) pass; one more does not.
  EXPECT_TRUE(cbor::decode(hello_of_zeros(65533)).has_value());
  auto items = cbor::decode(hello_of_zeros(65534));
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().what(), "cbor: more than 65536 data items");

  // A byte string filling exactly 1 MiB passes, one byte more does not.
  for (std::size_t total : {kMiB, kMiB + 1}) {
    Bytes item;
    put_be(item, 2, total - 9);
    item.resize(total, 0x5A);
    auto decoded = cbor::decode(item);
    EXPECT_EQ(decoded.has_value(), total == kMiB) << total;
    if (!decoded) {
      EXPECT_EQ(decoded.error().what(), "cbor: item of 1048577 bytes exceeds the 1048576-byte limit");
    }
  }
}

TEST(FrameMemory, MetadataListsAreBounded) {
  // A 16 MiB call of 4 Mi entries reserves nothing for them.
  const Bytes frame = call_with_metadata(4 * kMiB - 4);
  ASSERT_GT(frame.size(), 15 * kMiB);
  const std::size_t requested = requested_by([&] { EXPECT_FALSE(decode_message(frame).has_value()); });
  EXPECT_LT(requested, 64u * 1024) << "bytes requested while refusing a call of 4 Mi metadata entries";

  // 256 entries pass; 257 are refused, in a message and in a handshake.
  auto ok = decode_message(call_with_metadata(256));
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(std::get<Call>(std::get<RequestMessage>(ok->payload).body).metadata.size(), 256u);
  auto refused = decode_message(call_with_metadata(257));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "metadata list of 257 entries exceeds 256");

  Hello hello;
  hello.metadata = metadata_of(257);
  auto refused_hello = decode_handshake(encode_handshake(hello));
  ASSERT_FALSE(refused_hello.has_value());
  EXPECT_EQ(refused_hello.error().what(), "metadata list of 257 entries exceeds 256");
}

TEST(FrameMemory, OrdinaryHandshakesStillPass) {
  HelloYourself answer;
  answer.message_payload_schema = schema::message_payload_schema();
  answer.metadata = {{"qem-service", std::string("Noop"), 0}};
  auto own = decode_handshake(encode_handshake(answer));
  ASSERT_TRUE(own.has_value()) << own.error().what();
  EXPECT_EQ(std::get<HelloYourself>(*own).message_payload_schema, answer.message_payload_schema);

  Hello hello;
  hello.message_payload_schema = schema::message_payload_schema();
  hello.metadata = metadata_of(64);
  auto host = decode_handshake(encode_handshake(hello));
  ASSERT_TRUE(host.has_value()) << host.error().what();
  EXPECT_EQ(std::get<Hello>(*host).metadata, hello.metadata);
}

}  // namespace
}  // namespace zov_rpc
