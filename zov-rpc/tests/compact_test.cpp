// The compact codec against hand-written byte strings, and its refusals of bad input.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "zov-rpc/src/compact.h"
#include "zov-rpc/src/message.h"

namespace zov_rpc {
namespace {

using compact::Reader;
using compact::Writer;

struct EncodeCase {
  const char* name;
  // Writes one value, or several in a row, into a fresh writer.
  std::function<void(Writer&)> write;
  Bytes expected;
};

Bytes payload_of(std::size_t n) { return Bytes(n, 0xAB); }

TEST(Compact, EncodesAndDecodesEachForm) {
  // The decoding checks below pick cases by position (4, 7, 8, 13 and the last), so a case
  // inserted among these shifts them. By hand, 128 is seven zero bits with the continuation bit,
  // 0x80, then 0x01. Zigzag maps the smallest i32 to 2^32-1, hence four 0xFF and 0x0F.
  const std::vector<EncodeCase> cases = {
      {"varint 0", [](Writer& w) { w.varint(0); }, {0x00}},
      {"varint 127", [](Writer& w) { w.varint(127); }, {0x7F}},
      {"varint 128", [](Writer& w) { w.varint(128); }, {0x80, 0x01}},
      {"varint 2^32", [](Writer& w) { w.varint(std::uint64_t{1} << 32); }, {0x80, 0x80, 0x80, 0x80, 0x10}},
      {"varint 2^64-1", [](Writer& w) { w.varint(~std::uint64_t{0}); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"zigzag -1", [](Writer& w) { w.signed_varint(-1); }, {0x01}},
      {"zigzag 1", [](Writer& w) { w.signed_varint(1); }, {0x02}},
      {"zigzag i32 min", [](Writer& w) { w.signed_varint(std::numeric_limits<std::int32_t>::min()); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"zigzag i64 min", [](Writer& w) { w.signed_varint(std::numeric_limits<std::int64_t>::min()); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"zigzag i64 max", [](Writer& w) { w.signed_varint(std::numeric_limits<std::int64_t>::max()); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"f32 1.0", [](Writer& w) { w.f32(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
      {"f64 -2.0", [](Writer& w) { w.f64(-2.0); }, {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
      {"string", [](Writer& w) { w.string("h\xC3\xA9"); }, {0x03, 'h', 0xC3, 0xA9}},
      {"char", [](Writer& w) { w.character(U'\u00E9'); }, {0x02, 0xC3, 0xA9}},
      {"option none", [](Writer& w) { w.option_tag(false); }, {0x00}},
      {"option some u32", [](Writer& w) { w.option_tag(true); w.varint(5); }, {0x01, 0x05}},
      {"enum variant", [](Writer& w) { w.variant(2); }, {0x02}},
      {"list of three f32",
       [](Writer& w) {
         // The count takes one byte and each float four, lowest byte first, which gives the 13
         // expected bytes.
         w.count(3);
         for (float f : {1.0f, -1.0f, 0.5f}) w.f32(f);
       },
       {0x03, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F}},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(w.data(), c.expected) << c.name;
  }

  // Decoding the same bytes gives the values back.
  Reader r(cases[4].expected);
  EXPECT_EQ(*r.varint(), ~std::uint64_t{0});
  // Case 8 has the same bytes as case 4: read as zigzag, 2^64-1 is the smallest i64.
  Reader zz(cases[8].expected);
  EXPECT_EQ(*zz.signed_varint(64), std::numeric_limits<std::int64_t>::min());
  Reader zz32(cases[7].expected);
  EXPECT_EQ(*zz32.signed_varint(32), std::numeric_limits<std::int32_t>::min());
  Reader ch(cases[13].expected);
  EXPECT_EQ(*ch.character(), U'\u00E9');
  Reader list(cases.back().expected);
  // An assertion, because the three reads that follow make sense only if the count was right. The
  // 12 bytes left are exactly three elements of the 4 bytes passed in.
  ASSERT_EQ(*list.count(4), 3u);
  EXPECT_EQ(*list.f32(), 1.0f);
  EXPECT_EQ(*list.f32(), -1.0f);
  EXPECT_EQ(*list.f32(), 0.5f);
  EXPECT_TRUE(list.finish().has_value());
}

TEST(Compact, PayloadIsPrefixedByFourLittleEndianBytes) {
  Writer w;
  // A length above 255 shows the byte order of the prefix: 300 = 1 * 256 + 44, so the prefix is
  // 44, 1, 0, 0. With the body that makes 304 bytes.
  const Bytes body = payload_of(300);
  w.payload(body);
  ASSERT_EQ(w.data().size(), 304u);
  EXPECT_EQ(Bytes(w.data().begin(), w.data().begin() + 4), (Bytes{44, 1, 0, 0}));
  Reader r(w.data());
  auto p = r.payload();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Bytes(p->begin(), p->end()), body);
}

TEST(Compact, ResultEnvelopes) {
  // The first byte is 0 for success and 1 for an error. After a 1, the second byte tells the kind
  // of error: 0 is the user's own, followed by its encoding, and 2 carries a text, here length 1
  // and then 'x'.
  EXPECT_EQ(encode_ok(Bytes{0x01}), (Bytes{0x00, 0x01}));
  EXPECT_EQ(encode_user_error(Bytes{0x02}), (Bytes{0x01, 0x00, 0x02}));
  EXPECT_EQ(encode_rpc_error(QemErrorKind::UnknownMethod), (Bytes{0x01, 0x01}));
  EXPECT_EQ(encode_rpc_error(QemErrorKind::InvalidPayload, "x"), (Bytes{0x01, 0x02, 0x01, 'x'}));
  EXPECT_EQ(encode_rpc_error(QemErrorKind::Cancelled), (Bytes{0x01, 0x03}));
  EXPECT_EQ(encode_rpc_error(QemErrorKind::Indeterminate), (Bytes{0x01, 0x07}));
}

// The error text of a failed read, or none when it succeeded.
template <class T>
std::optional<std::string> error_of(const vorel_core::Result<T>& r) {
  // No text means the read succeeded, which the refusal test treats as a failure of the case.
  if (r.has_value()) return std::nullopt;
  return r.error().what();
}

struct RefusalCase {
  const char* name;
  Bytes input;
  // Returns only the error text, so that reads with different result types fit in one table.
  std::function<std::optional<std::string>(Reader&)> read;
  // Only a part of the message is compared, so the rest of the wording may change without breaking
  // the test.
  const char* message_part;
};

TEST(Compact, RefusesBadInput) {
  // Several inputs sit just past a limit. The bytes 80 80 80 80 10 are 2^32, one above the largest
  // u32, and as zigzag they mean 2^31, one above the largest i32. In a ten-byte varint the last
  // byte has room for one bit, so 0x02 overflows. The huge count is 2^40 elements with two bytes
  // left.
  const std::vector<RefusalCase> cases = {
      {"truncated varint", {0x80}, [](Reader& r) { return error_of(r.varint()); }, "truncated"},
      {"11-byte varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       [](Reader& r) { return error_of(r.varint()); }, "overflows"},
      {"varint past 64 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       [](Reader& r) { return error_of(r.varint()); }, "overflows"},
      {"u32 out of range", {0x80, 0x80, 0x80, 0x80, 0x10}, [](Reader& r) { return error_of(r.varint_max(0xFFFFFFFF)); },
       "out of range"},
      {"i32 zigzag out of range", {0x80, 0x80, 0x80, 0x80, 0x10},
       [](Reader& r) { return error_of(r.signed_varint(32)); }, "out of range"},
      {"truncated f64", {0, 0, 0}, [](Reader& r) { return error_of(r.f64()); }, "truncated"},
      {"huge list count", {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x00},
       [](Reader& r) { return error_of(r.count(4)); }, "exceeds"},
      {"string longer than input", {0x05, 'a', 'b'}, [](Reader& r) { return error_of(r.string()); }, "exceeds"},
      {"bad UTF-8 string", {0x02, 0xC3, 0x28}, [](Reader& r) { return error_of(r.string()); }, "UTF-8"},
      {"surrogate in string", {0x03, 0xED, 0xA0, 0x80}, [](Reader& r) { return error_of(r.string()); }, "UTF-8"},
      {"char of two scalars", {0x02, 'a', 'b'}, [](Reader& r) { return error_of(r.character()); }, "one UTF-8"},
      {"bool 2", {0x02}, [](Reader& r) { return error_of(r.boolean()); }, "bool"},
      {"option tag 2", {0x02}, [](Reader& r) { return error_of(r.option_tag()); }, "option"},
      {"variant out of range", {0x02}, [](Reader& r) { return error_of(r.variant(2)); }, "variant index"},
      {"payload longer than input", {0x05, 0x00, 0x00, 0x00, 0x01}, [](Reader& r) { return error_of(r.payload()); },
       "exceeds"},
      {"trailing bytes", {0x01, 0x02},
       [](Reader& r) {
         (void)r.u8();
         // The first read takes 0x01 and its result is of no interest; the 0x02 left behind is
         // what `finish` must refuse.
         return error_of(r.finish());
       },
       "trailing"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    const auto error = c.read(r);
    // Must stop the test here, since the next line dereferences `error`.
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_NE(error->find(c.message_part), std::string::npos) << c.name << ": " << *error;
  }
}

TEST(Compact, NestingDepthIsBounded) {
  Reader r(Bytes{});
  // Counts entries that are never matched by a `leave`, so the count equals the depth reached. The
  // input is empty, which shows that entering a level uses no bytes.
  int entered = 0;
  while (r.enter().has_value()) ++entered;
  EXPECT_EQ(entered, compact::kMaxDepth);
}

TEST(Message, EncodesCallFrameAndRefusesTrailingBytes) {
  Message m{0, RequestMessage{7, Call{5, {}, {}, {}}}};
  const Bytes frame = encode_message(m);
  // In order: connection 0, payload variant 5 for a request, request id 7, body variant 0 for a
  // call, method id 5. The six zero bytes that remain are the three empty members of the call.
  EXPECT_EQ(frame, (Bytes{0x00, 0x05, 0x07, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  auto back = decode_message(frame);
  ASSERT_TRUE(back.has_value());
  const auto& call = std::get<Call>(std::get<RequestMessage>(back->payload).body);
  EXPECT_EQ(call.method_id, 5u);

  Bytes longer = frame;
  longer.push_back(0);
  auto refused = decode_message(longer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().what().find("trailing"), std::string::npos);

  // Every proper prefix is truncated input.
  for (std::size_t n = 0; n < frame.size(); ++n)
    EXPECT_FALSE(decode_message(ByteView(frame.data(), n)).has_value()) << n;
}

TEST(Message, MetadataAndEveryPayloadVariantRoundTrip) {
  // The entries cover the three value types used here, text, bytes and a number, and one has a
  // nonzero last member. 2^40 needs a varint of several bytes.
  const Metadata md{{"k", std::string("v"), 3}, {"b", Bytes{1, 2}, 0}, {"n", std::uint64_t{1} << 40, 0}};
  const Bytes args{9, 8, 7};
  const std::vector<Message> messages = {
      {0, ProtocolError{"bad"}},
      {3, ConnectionOpen{{Parity::Odd, 8, 2}, md}},
      {3, ConnectionAccept{{Parity::Even, 64, 16}, md}},
      {3, ConnectionReject{md}},
      {3, ConnectionClose{md}},
      {0, RequestMessage{1, Call{42, md, args, args}}},
      {0, RequestMessage{2, Response{md, args, {}}}},
      {0, RequestMessage{3, Cancel{md}}},
      {0, SchemaMessage{42, BindingDirection::Response, args}},
      {0, ChannelMessage{5, ChannelItem{args}}},
      {0, ChannelMessage{5, ChannelGrantCredit{7}}},
      {0, Ping{99}},
      {0, Pong{99}},
  };
  for (const auto& m : messages) {
    const Bytes frame = encode_message(m);
    auto back = decode_message(frame);
    ASSERT_TRUE(back.has_value()) << m.payload.index() << ": " << back.error().what();
    EXPECT_EQ(back->payload.index(), m.payload.index());
    // Comparing the encoded bytes avoids comparing messages member by member, and shows that
    // decoding kept whatever encoding wrote.
    EXPECT_EQ(encode_message(*back), frame);
  }
  // A member that the encoder left out would pass the byte comparison above, so the metadata of
  // one message is also compared with the original. Index 1 must remain the `ConnectionOpen`
  // entry.
  auto open = decode_message(encode_message(messages[1]));
  EXPECT_EQ(std::get<ConnectionOpen>(open->payload).metadata, md);
}

}  // namespace
}  // namespace zov_rpc
