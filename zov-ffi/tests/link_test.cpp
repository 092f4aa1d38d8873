// The link table, frame exchange and RPC session, driven by the in-process test host through the
// exported table, with the library's side on a single-threaded executor as its runtime thread runs it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "zov-ffi/src/endpoint.h"
#include "zov-ffi/tests/link_support.h"
#include "zov-ffi/tests/test_host.h"
#include "zov-ffi/tests/test_runtime.h"
#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/session.h"

namespace zov_ffi::test {
namespace {

using zov_rpc::ByteView;
using zov_rpc::Message;
using zov_rpc::QemErrorKind;
namespace compact = zov_rpc::compact;
namespace schema = zov_rpc::schema;

// The handler's branches and the test's call frames share these ids, so a call reaches its branch
// by id alone.
const std::uint64_t kEcho = schema::method_id("Test", "echo");
const std::uint64_t kWait = schema::method_id("Test", "wait");
const std::uint64_t kGreet = schema::method_id("Test", "greet");

// Methods: echo (string -> string), wait (() -> (), until cancelled), greet ((Person {name, age}) ->
// "name:age"); anything else is unknown.
class TestHandler final : public zov_rpc::CallHandler {
 public:
  // The type references are made by set_, which schemas() later hands out, so both must come from
  // the same set. greet_args_ names the fields as name, then age, which is the order in which
  // handle reads them.
  TestHandler() {
    using P = schema::PrimitiveType;
    echo_result_ = set_.call_result(set_.primitive(P::String), std::nullopt);
    wait_result_ = set_.call_result(set_.primitive(P::Unit), std::nullopt);
    greet_args_ = set_.tuple(
        {set_.structure("Person", {{"name", set_.primitive(P::String)}, {"age", set_.primitive(P::U32)}})});
  }

  // Runs as a coroutine on the runtime's executor and answers bad arguments with an encoded
  // InvalidPayload result instead of throwing. The greet branch reads name before age whatever
  // order the host used, so the arguments must already be in the layout that args_type announces.
  asio::awaitable<Bytes> handle(zov_rpc::IncomingCall call) override {
    if (call.method_id == kEcho) {
      compact::Reader r(call.args);
      auto text = r.string();
      if (!text) co_return zov_rpc::encode_rpc_error(QemErrorKind::InvalidPayload, text.error().what());
      if (auto end = r.finish(); !end) co_return zov_rpc::encode_rpc_error(QemErrorKind::InvalidPayload, end.error().what());
      compact::Writer w;
      w.string(*text);
      co_return zov_rpc::encode_ok(w.data());
    }
    if (call.method_id == kGreet) {
      compact::Reader r(call.args);
      auto name = r.string();
      // The bound is the largest U32, matching the type declared for age in the constructor.
      auto age = r.varint_max(0xFFFFFFFFu);
      if (!name || !age || !r.finish()) co_return zov_rpc::encode_rpc_error(QemErrorKind::InvalidPayload, "Person");
      compact::Writer w;
      w.string(fmt::format("{}:{}", *name, *age));
      co_return zov_rpc::encode_ok(w.data());
    }
    if (call.method_id == kWait) {
      // Counted before the coroutine waits, so a call that is cancelled right after it starts
      // still shows up as started.
      ++waits_started;
      // An hour is far beyond the length of a test, so in practice the wait ends by cancellation
      // and the ok result below is not reached.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      try {
        co_await forever.async_wait(asio::use_awaitable);
      } catch (...) {
        // A cancelled async_wait throws out of the co_await, and that is what gets counted.
        // Destroying the coroutine frame would not run this block. The rethrow lets the
        // cancellation unwind the handler instead of turning it into a reply.
        ++waits_cancelled;
        throw;
      }
      co_return zov_rpc::encode_ok({});
    }
    co_return zov_rpc::encode_rpc_error(QemErrorKind::UnknownMethod);
  }

  std::optional<schema::TypeRef> response_type(std::uint64_t method_id) const override {
    if (method_id == kEcho) return echo_result_;
    if (method_id == kWait) return wait_result_;
    // greet returns a string as echo does, so the two share one result type.
    if (method_id == kGreet) return echo_result_;
    return std::nullopt;
  }
  // Only greet declares its arguments; for echo and wait the handler reads the bytes as the host
  // sent them, without a declared layout.
  std::optional<schema::TypeRef> args_type(std::uint64_t method_id) const override {
    if (method_id == kGreet) return greet_args_;
    return std::nullopt;
  }
  const schema::SchemaSet& schemas() const override { return set_; }

  // Atomic because the handler raises the counters on the runtime thread while the tests read them
  // from their own.
  std::atomic<int> waits_started{0};
  std::atomic<int> waits_cancelled{0};

 private:
  schema::SchemaSet set_;
  schema::TypeRef echo_result_, wait_result_, greet_args_;
};

// Encodes one compact string. As echo returns the same encoding it was given, the tests also wrap
// this in encode_ok to get the expected reply.
Bytes echo_args(std::string_view text) {
  compact::Writer w;
  w.string(text);
  return std::move(w).take();
}

// First use in the process: frames sent before the host attaches wait for the session, in order.
struct EarlySession {
  bool attached_ok = false;
  // Holds just the frames that arrived, so a missing answer shows as a size below three.
  std::vector<Bytes> answers;
  Outcome outcome;
};
// Filled once by the environment before the first test runs and then read by the first test below.
EarlySession early;

// The wait for an attachment can be seen only before the host's first attach, which then lasts for
// the process. It is therefore played out here, ahead of the tests, and its results are kept for a
// test to judge.
class LinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TestHost& host = TestHost::instance();
    auto served = Runtime::instance().serve(std::make_shared<TestHandler>());
    host.send(to_bytes(zov_rpc::prologue_hello()));
    host.send(zov_rpc::encode_handshake(host_hello()));
    host.send(zov_rpc::encode_handshake(zov_rpc::LetsGo{}));
    // The host sends its whole opening and a call without reading an answer, so the library has to
    // keep all four frames in order until the attach.
    host.send(call_frame(1, kEcho, echo_args("early")));
    early.attached_ok = host.attach() == kAttachOk;
    // Four frames bring three answers: the prologue is accepted, the Hello gets a HelloYourself,
    // LetsGo gets nothing, and the call gets its response.
    for (int i = 0; i < 3; ++i) {
      if (auto f = host.receive()) early.answers.push_back(*f);
    }
    // An error sent by the host ends the session, which lets the served future become ready.
    host.send(message({0, zov_rpc::ProtocolError{"bye"}}));
    early.outcome = wait_outcome(served);
  }
  void TearDown() override { Runtime::instance().stop(); }
};
// Registered during static initialisation, so it is in place before the tests are run. GoogleTest
// takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LinkEnvironment);

TEST(Link, FramesSentBeforeAttachAreServedInOrder) {
  ASSERT_TRUE(early.attached_ok);
  ASSERT_EQ(early.answers.size(), 3u);
  EXPECT_EQ(early.answers[0], to_bytes(zov_rpc::prologue_accept()));
  EXPECT_TRUE(zov_rpc::decode_handshake(early.answers[1]).has_value());
  auto reply = zov_rpc::decode_message(early.answers[2]);
  ASSERT_TRUE(reply.has_value());
  const auto& resp = std::get<zov_rpc::Response>(std::get<zov_rpc::RequestMessage>(reply->payload).body);
  // The response holds a view into the stored frame, so it is copied into Bytes to compare it with
  // the expected encoding.
  EXPECT_EQ(Bytes(resp.ret.begin(), resp.ret.end()), zov_rpc::encode_ok(echo_args("early")));
  EXPECT_EQ(early.outcome.establish_error, "");
  // The "peer" prefix marks an error the host reported; errors the library itself finds read
  // "protocol error: " in the tests below.
  EXPECT_EQ(early.outcome.close_reason, "peer protocol error: bye");
  expect_frames_settled(TestHost::instance());
}

TEST(Link, TableLayoutAndAttachResults) {
  const LinkTable* lib = zov_ffi_v1_vtable();
  // Repeated calls must return the same table, not an equal copy, hence the comparison of
  // pointers.
  EXPECT_EQ(lib, zov_ffi_v1_vtable());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(lib);
  EXPECT_EQ(std::memcmp(raw, "1KNILMEQ", 8), 0);  // "QEMLINK1" as a big-endian number, in memory
  EXPECT_EQ(lib->abi_version, 1u);
  EXPECT_EQ(lib->size, 40u);

  TestHost& host = TestHost::instance();
  EXPECT_EQ(lib->attach(nullptr), kAttachNull);
  struct Bad {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. Each one spoils a fresh
    // copy of the host's valid table, so a refusal can be put down to that one defect.
    void (*spoil)(LinkTable&);
  };
  const Bad bad[] = {
      {"size 48", [](LinkTable& t) { t.size = 48; }},
      {"magic in reading order", [](LinkTable& t) { std::memcpy(&t.magic, "QEMLINK1", 8); }},
      {"abi version 2", [](LinkTable& t) { t.abi_version = 2; }},
      {"null free", [](LinkTable& t) { t.free = nullptr; }},
  };
  for (const auto& b : bad) {
    LinkTable t = host.table();
    b.spoil(t);
    EXPECT_EQ(lib->attach(&t), kAttachInvalidTable) << b.name;
  }
  // The host's own table is attached: again gives 0, another valid table -1.
  EXPECT_EQ(host.attach(), kAttachOk);
  // A copy with valid contents still counts as another peer. The attach after it shows that the
  // refusal leaves the first attachment in place.
  const LinkTable other = host.table();
  EXPECT_EQ(lib->attach(&other), kAttachOtherPeer);
  EXPECT_EQ(host.attach(), kAttachOk);
  // The link was already taken when the environment served its first session, so there is none
  // left to take.
  EXPECT_FALSE(LinkEndpoint::process().take_link().has_value());
}

// Each case opens its own session with one bad prologue frame and expects the served future to end
// with an establish error. A failed session must leave the link usable, since the next case runs
// over the same host.
TEST(Link, PrologueFailures) {
  struct Case {
    const char* name;
    Bytes first_frame;
    std::string error;
    std::optional<Bytes> answer;
  };
  // Valid prologue frames have 8 bytes, so 7 and 9 test both sides of that size. Only the unknown
  // conduit mode is answered before the session ends; the other cases end without a frame to the
  // host.
  const Case cases[] = {
      {"7 bytes", Bytes{'Q', 'E', 'T', 'H', 9, 0, 0}, "transport prologue message size mismatch", std::nullopt},
      {"9 bytes", Bytes{'Q', 'E', 'T', 'H', 9, 0, 0, 0, 0}, "transport prologue message size mismatch", std::nullopt},
      {"magic", Bytes{'Q', 'E', 'T', 'X', 9, 0, 0, 0}, "transport hello magic mismatch", std::nullopt},
      {"version 8", to_bytes(zov_rpc::prologue_hello(8)), "unsupported transport version 8", std::nullopt},
      {"conduit 1", to_bytes(zov_rpc::prologue_hello(9, 1)), "unknown conduit mode 1",
       Bytes{'Q', 'E', 'T', 'R', 9, 1, 0, 0}},
  };
  TestHost& host = TestHost::instance();
  for (const auto& c : cases) {
    auto served = Runtime::instance().serve(std::make_shared<TestHandler>());
    host.send(c.first_frame);
    EXPECT_EQ(wait_outcome(served).establish_error, c.error) << c.name;
    if (c.answer) {
      EXPECT_EQ(host.receive(), c.answer) << c.name;
    }
    // Once the expected answer is read, nothing more may arrive; in the cases without an answer
    // this is the check that the library stayed silent.
    EXPECT_TRUE(host.quiet()) << c.name;
  }
  expect_frames_settled(host);
}

// The prologue succeeds in each case, so the establish error must come from the handshake. Cases
// with one frame fail on the host's first message, those with two on the reply to HelloYourself.
TEST(Link, HandshakeFailures) {
  using zov_rpc::encode_handshake;
  struct Case {
    const char* name;
    Bytes first;
    std::optional<Bytes> second;  // sent after the library's HelloYourself
    std::string error;
  };
  const Case cases[] = {
      {"credit 0", encode_handshake(host_hello(0)), std::nullopt,
       "handshake protocol error: initial_channel_credit must be greater than zero"},
      {"LetsGo first", encode_handshake(zov_rpc::LetsGo{}), std::nullopt, "handshake protocol error: expected Hello"},
      {"not CBOR", Bytes{0xFF, 0x00}, std::nullopt, "handshake decode error: cbor: unexpected break"},
      {"host says Sorry", encode_handshake(host_hello()), encode_handshake(zov_rpc::Sorry{"nope"}),
       "handshake rejected: nope"},
      {"Hello twice", encode_handshake(host_hello()), encode_handshake(host_hello()),
       "handshake protocol error: expected LetsGo or Sorry"},
  };
  TestHost& host = TestHost::instance();
  for (const auto& c : cases) {
    auto served = Runtime::instance().serve(std::make_shared<TestHandler>());
    host.send(to_bytes(zov_rpc::prologue_hello()));
    EXPECT_EQ(host.receive(), to_bytes(zov_rpc::prologue_accept()));
    host.send(c.first);
    // Zero credit is the one case where the library explains its refusal with a Sorry. The frame
    // has to be read here, or the check for quiet below would find it.
    if (std::string(c.name) == "credit 0") {
      auto sorry = host.receive();
      ASSERT_TRUE(sorry.has_value());
      auto m = zov_rpc::decode_handshake(*sorry);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(std::get<zov_rpc::Sorry>(*m).reason, "initial_channel_credit must be greater than zero");
    }
    // The second frame waits until HelloYourself has arrived, so the library is already at the
    // step where it expects LetsGo or Sorry.
    if (c.second) {
      auto yourself = host.receive();
      ASSERT_TRUE(yourself.has_value());
      EXPECT_TRUE(std::holds_alternative<zov_rpc::HelloYourself>(*zov_rpc::decode_handshake(*yourself)));
      host.send(*c.second);
    }
    EXPECT_EQ(wait_outcome(served).establish_error, c.error) << c.name;
    EXPECT_TRUE(host.quiet()) << c.name;
  }
  expect_frames_settled(host);
}

TEST(Link, CallsRepliesAndSchemasOnce) {
  TestHost& host = TestHost::instance();
  auto served = Runtime::instance().serve(std::make_shared<TestHandler>());
  host_handshake(host);

  host.send(call_frame(1, kEcho, echo_args("hi")));
  ReplyFrame first = receive_reply(host);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.ret, zov_rpc::encode_ok(echo_args("hi")));
  // The first reply of a type carries its schemas as CBOR. The second echo reply has none, because
  // this session has already announced them.
  auto payload = zov_rpc::cbor::decode(first.schemas);
  ASSERT_TRUE(payload.has_value());
  EXPECT_FALSE((*payload)["schemas"].empty());
  EXPECT_TRUE((*payload)["root"].contains("Concrete"));

  host.send(call_frame(2, kEcho, echo_args("again")));
  ReplyFrame second = receive_reply(host);
  EXPECT_EQ(second.ret, zov_rpc::encode_ok(echo_args("again")));
  EXPECT_TRUE(second.schemas.empty());

  host.send(call_frame(3, 0x1234, {}));
  EXPECT_EQ(receive_reply(host).ret, zov_rpc::encode_rpc_error(QemErrorKind::UnknownMethod));
  // The bytes claim a string of length 2, but C3 opens a two-byte UTF-8 sequence and 28 cannot
  // continue it, so the handler's string read fails.
  host.send(call_frame(4, kEcho, Bytes{0x02, 0xC3, 0x28}));
  ReplyFrame invalid = receive_reply(host);
  ASSERT_GE(invalid.ret.size(), 2u);
  // The leading 1 marks an error result and the 2 is the kind InvalidPayload; the message text
  // after them is left open.
  EXPECT_EQ(Bytes(invalid.ret.begin(), invalid.ret.begin() + 2), (Bytes{1, 2}));

  host.send(message({0, zov_rpc::Ping{77}}));
  auto pong = receive_message(host);
  ASSERT_TRUE(std::holds_alternative<zov_rpc::Pong>(pong.payload));
  EXPECT_EQ(std::get<zov_rpc::Pong>(pong.payload).nonce, 77u);
  // A further connection is rejected under its own id, 5, while connection 0 goes on serving the
  // calls below.
  host.send(message({5, zov_rpc::ConnectionOpen{{zov_rpc::Parity::Odd, 8, 8}, {}}}));
  auto reject = receive_message(host);
  EXPECT_EQ(reject.connection_id, 5u);
  EXPECT_TRUE(std::holds_alternative<zov_rpc::ConnectionReject>(reject.payload));

  // Host threads call send and free concurrently with the runtime thread.
  std::vector<std::thread> senders;
  // Four threads send 12 calls each, with ids 100 to 111, 200 to 211, 300 to 311 and 400 to 411.
  // The 48 distinct calls stay under the limit of 64 in flight even if none has been answered yet.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&host, t] {
      for (int i = 0; i < 12; ++i) host.send(call_frame(100 + t * 100 + i, kEcho, echo_args("thread")));
    });
  }
  for (auto& s : senders) s.join();
  // Replies may arrive in an order that differs from sending, so only the ids are collected. A
  // repeated reply would leave the set smaller than 48.
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 48; ++i) ids.insert(receive_reply(host).id);
  EXPECT_EQ(ids.size(), 48u);

  EXPECT_EQ(host_close(host, served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
}

TEST(Link, CallArgumentsFollowThePeersSchemas) {
  using P = schema::PrimitiveType;
  TestHost& host = TestHost::instance();
  auto served = Runtime::instance().serve(std::make_shared<TestHandler>());
  host_handshake(host);
  const auto call_with_schemas = call_frame;
  // The host's Person has its fields the other way round, and a field of its own.
  schema::SchemaSet peer;
  const auto str = peer.primitive(P::String);
  const auto root =
      peer.tuple({peer.structure("Person", {{"age", peer.primitive(P::U32)}, {"nick", str}, {"name", str}})});
  const auto first = peer.closure(root);
  // Writes the fields in the host's order: age, nick, name. person(30, "ann") thus has to reach
  // the handler as name "ann" and age 30, with nick dropped, to give "ann:30".
  const auto person = [](std::uint32_t age, std::string_view name) {
    compact::Writer w;
    w.varint(age);
    w.string("nick");
    w.string(name);
    return std::move(w).take();
  };
  // The schemas travel with the first call, and the session keeps them for the calls that follow.
  host.send(call_with_schemas(1, kGreet, person(30, "ann"), schema::schema_payload(first, root)));
  EXPECT_EQ(receive_reply(host).ret, zov_rpc::encode_ok(echo_args("ann:30")));
  // Later calls without schemas keep the announced layout.
  host.send(call_frame(2, kGreet, person(7, "bo")));
  EXPECT_EQ(receive_reply(host).ret, zov_rpc::encode_ok(echo_args("bo:7")));
  // The payload holds the age and then stops where nick should begin, so reading it by the
  // announced layout runs out of input.
  host.send(call_frame(3, kGreet, Bytes{30}));
  EXPECT_NE(invalid_payload_text(receive_reply(host).ret).find("compact: truncated input"), std::string::npos);

  // A layout without a field the library needs: refused before the handler runs.
  const auto nameless = peer.tuple({peer.structure("Person", {{"age", peer.primitive(P::U32)}})});
  // The ids already announced are passed to closure, so the fourth call carries just the schemas
  // the host has not sent before.
  std::vector<std::uint64_t> sent;
  for (const auto* s : first) sent.push_back(s->id);
  host.send(call_with_schemas(4, kGreet, Bytes{30}, schema::schema_payload(peer.closure(nameless, sent), nameless)));
  EXPECT_EQ(invalid_payload_text(receive_reply(host).ret), "Person: missing field name");

  // A schema record that does not parse is a protocol error.
  zov_rpc::cbor::Json bad = zov_rpc::cbor::Json::object();
  // Starts from a valid record for the string type and replaces its kind, so that the unknown kind
  // is what makes it fail.
  bad["schemas"] = zov_rpc::cbor::Json::array({schema::schema_json(*peer.find(str.type_id))});
  bad["schemas"][0]["kind"] = "Union";
  bad["root"] = schema::type_ref_json(str);
  // echo declares no argument type, yet its call is refused too: schemas are parsed whether or not
  // the method needs them. Unlike a bad layout, which fails one call, this ends the session.
  host.send(call_with_schemas(5, kEcho, echo_args("x"), zov_rpc::cbor::encode(bad)));
  auto refused = receive_message(host);
  ASSERT_TRUE(std::holds_alternative<zov_rpc::ProtocolError>(refused.payload));
  EXPECT_EQ(wait_outcome(served).close_reason,
            fmt::format("protocol error: schema record: schema {:016x}: unknown schema kind \"Union\"", str.type_id));
  expect_frames_settled(host);
}

// The cancel follows the call at once, and the host must get exactly one reply for it, of kind
// Cancelled. The session has to stay usable afterwards.
TEST(Link, CancelAnswersCancelledAndStopsTheHandler) {
  TestHost& host = TestHost::instance();
  auto handler = std::make_shared<TestHandler>();
  auto served = Runtime::instance().serve(handler);
  host_handshake(host);
  host.send(call_frame(1, kWait, {}));
  host.send(message({0, zov_rpc::RequestMessage{1, zov_rpc::Cancel{}}}));
  ReplyFrame cancelled = receive_reply(host);
  EXPECT_EQ(cancelled.id, 1u);
  EXPECT_EQ(cancelled.ret, zov_rpc::encode_rpc_error(QemErrorKind::Cancelled));
  // A cancel of a finished or unknown call changes nothing; the session still answers.
  host.send(message({0, zov_rpc::RequestMessage{9, zov_rpc::Cancel{}}}));
  host.send(call_frame(2, kEcho, echo_args("after")));
  EXPECT_EQ(receive_reply(host).ret, zov_rpc::encode_ok(echo_args("after")));
  EXPECT_EQ(handler->waits_started.load(), 1);
  // The handler unwinds on the runtime thread and may finish after the Cancelled reply has gone
  // out, so the count is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return handler->waits_cancelled.load() == 1; }));
  EXPECT_EQ(host_close(host, served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
}

// The calls go to wait, which does not return by itself, so each accepted id stays in flight and
// the first frame after the handshake is the refusal.
TEST(Link, InFlightLimitAndDuplicateIdsAreProtocolErrors) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::string description;
  };
  std::vector<std::uint64_t> limit_plus_one, duplicate;
  // The handshake grants 64 requests, so id 65 is the first one too many. The duplicate list also
  // sends 65 calls, but its last id is 1 again.
  for (std::uint64_t id = 1; id <= 65; ++id) limit_plus_one.push_back(id);
  for (std::uint64_t id = 1; id <= 64; ++id) duplicate.push_back(id);
  duplicate.push_back(1);  // a duplicate id at the limit is refused as a duplicate
  const Case cases[] = {
      {limit_plus_one, "more than 64 requests in flight"},
      {duplicate, "request id 1 is already in flight"},
  };
  TestHost& host = TestHost::instance();
  // Both cases share one handler, so its counters add up: 64 calls start in each session, the
  // refused 65th does not, and that gives 128.
  auto handler = std::make_shared<TestHandler>();
  for (const auto& c : cases) {
    auto served = Runtime::instance().serve(handler);
    host_handshake(host);
    for (auto id : c.ids) host.send(call_frame(id, kWait, {}));
    auto refused = receive_message(host);
    ASSERT_TRUE(std::holds_alternative<zov_rpc::ProtocolError>(refused.payload));
    EXPECT_EQ(std::get<zov_rpc::ProtocolError>(refused.payload).description, c.description);
    EXPECT_EQ(wait_outcome(served).close_reason, "protocol error: " + c.description);
  }
  // Every handler still running was cancelled with the connection.
  EXPECT_EQ(handler->waits_started.load(), 128);
  EXPECT_TRUE(eventually([&] { return handler->waits_cancelled.load() == 128; }));
  expect_frames_settled(host);
}

// Each malformed frame ends its session, so the loop serves and shakes hands anew for each one.
TEST(Link, BadFramesAfterTheHandshake) {
  TestHost& host = TestHost::instance();
  const Bytes frames[] = {
      Bytes{0x00, 0x05, 0x01, 0x00, 0x80},       // truncated call
      Bytes{0x00, 0x08, 0x01, 0x00},             // Ping with a trailing byte
      Bytes{0x00, 0x0A},                         // no such payload variant
      Bytes{0x00, 0x05, 0x01, 0x00, 0x01, 0x00,  // call whose args payload claims 2^32-1 bytes
            0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const auto& bad : frames) {
    auto served = Runtime::instance().serve(std::make_shared<TestHandler>());
    host_handshake(host);
    host.send(bad);
    auto m = receive_message(host);
    EXPECT_TRUE(std::holds_alternative<zov_rpc::ProtocolError>(m.payload));
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // decoder's detail open.
    EXPECT_EQ(wait_outcome(served).close_reason.rfind("protocol error: compact: ", 0), 0u);
  }
  expect_frames_settled(host);
}

// Follows the count of library frames on loan to the host: sending adds one, and it falls back
// once the host has received the frame. Counts are compared with the value at the start of the
// test.
TEST(Link, LibraryFrameOwnership) {
  TestHost& host = TestHost::instance();
  host.set_free_mode(FreeMode::Later);
  const std::size_t before = LinkEndpoint::process().outstanding_loans();
  // An empty library frame still reaches the host as a pointer of its own.
  auto sent = Runtime::instance().on_executor([] { return Runtime::instance().link()->send({}).has_value(); });
  EXPECT_TRUE(sent);
  EXPECT_EQ(host.receive(), Bytes{});
  EXPECT_EQ(LinkEndpoint::process().outstanding_loans(), before);

  // Frees of an unknown pointer or a second free change nothing.
  Runtime::instance().on_executor([] { return Runtime::instance().link()->send({1, 2, 3}).has_value(); });
  // Read before the host receives the frame, so it is still on loan.
  EXPECT_EQ(LinkEndpoint::process().outstanding_loans(), before + 1);
  // The address of a local variable was never lent by the library, so freeing it must leave the
  // count as it is.
  const std::uint8_t stranger = 0;
  host.library()->free(&stranger);
  EXPECT_EQ(LinkEndpoint::process().outstanding_loans(), before + 1);
  EXPECT_EQ(host.receive(), (Bytes{1, 2, 3}));
  EXPECT_EQ(LinkEndpoint::process().outstanding_loans(), before);

  // A null frame with a length is refused: the next session sees only real frames.
  host.library()->send(nullptr, 5);
  auto served = Runtime::instance().serve(std::make_shared<TestHandler>());
  host_handshake(host);
  EXPECT_EQ(host_close(host, served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
  // The host is shared by the whole process, so the mode is put back for the tests that run later.
  host.set_free_mode(FreeMode::Alternate);
}

}  // namespace
}  // namespace zov_ffi::test
