// The service contract through `ZovDispatcher::handle`: one table over the eleven methods with a
// backend that records what it was called with, argument bytes and replies written by hand.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zov-rpc/src/message.h"
#include "zov-rpc/src/schema.h"
#include "zov-services/src/dispatcher.h"
#include "zov-services/src/wire.h"

namespace zov_services {
namespace {

using zov_rpc::Bytes;
using zov_rpc::QemErrorKind;
namespace schema = zov_rpc::schema;

// Records every call as text and answers with fixed values.
class CountingBackend final : public Zov {
 public:
  // Holds one line per call, with the decoded arguments formatted in, so a single string
  // comparison checks both the routing and the decoding.
  std::vector<std::string> calls;

  // One repository with one file, which puts a list inside a record inside a list into the
  // expected reply.
  asio::awaitable<std::vector<RepoDownload>> required_downloads(std::string model) override {
    calls.push_back(fmt::format("required_downloads {}", model));
    co_return std::vector<RepoDownload>{{"r", "d", {{"n", "u"}}}};
  }
  // Answers true where `correct_load` answers false, so the two replies differ only in the value
  // byte.
  asio::awaitable<ZovResult<bool>> load_engine(std::string model, std::string cache_dir) override {
    calls.push_back(fmt::format("load_engine {} {}", model, cache_dir));
    co_return true;
  }
  asio::awaitable<ZovResult<std::string>> create_session(SessionConfig o) override {
    calls.push_back(fmt::format("create_session {} {} {} {} {}", o.language, o.chunk_duration, o.vad_threshold,
                                o.rollback_tokens, o.commit_token_count));
    co_return std::string("session-1");
  }
  // Returns a present option, which adds a tag byte between the success byte and the record.
  // Fields not set here keep their defaults and show up as zero bytes in the expected reply.
  asio::awaitable<ZovResult<std::optional<FeedResult>>> feed(std::string id, std::vector<float> samples) override {
    calls.push_back(fmt::format("feed {} {}", id, samples));
    FeedResult r;
    r.text = "hi";
    r.committed_utf16_len = 2;
    r.detected_language = "English";
    co_return std::optional<FeedResult>(r);
  }
  // The same record as in `feed` but without the option, and with `is_final` set, so the bool's
  // place in the bytes is checked as well.
  asio::awaitable<ZovResult<FeedResult>> finish_session(std::string id) override {
    calls.push_back(fmt::format("finish_session {}", id));
    FeedResult r;
    r.text = "x";
    r.committed_utf16_len = 1;
    r.is_final = true;
    co_return r;
  }
  // The error carries the id it was given, so the reply shows that the argument travelled to the
  // backend and back.
  asio::awaitable<ZovResult<bool>> set_language(std::string id, std::string language) override {
    calls.push_back(fmt::format("set_language {} {}", id, language));
    co_return vorel_core::Unexpected(ZovError::session_not_found(id));
  }
  asio::awaitable<ZovResult<std::string>> transcribe_samples(std::vector<float> samples) override {
    calls.push_back(fmt::format("transcribe_samples {}", samples));
    co_return std::string("t");
  }
  asio::awaitable<EngineStats> get_stats() override {
    calls.push_back("get_stats");
    co_return EngineStats{1.0f, 2.0f, 3.0f, 4.0f};
  }
  // False is still a success: the reply is {0, 0}, a success byte and then the value. It must not
  // be taken for the error form, which starts with 1.
  asio::awaitable<ZovResult<bool>> correct_load(std::string dataset, std::string events, float gate,
                                                float ranker) override {
    calls.push_back(fmt::format("correct_load {} {} {} {}", dataset, events, gate, ranker));
    co_return false;
  }
  // Writes out each resolution as id and flag, so a list of records is checked element by element.
  asio::awaitable<ZovResult<bool>> correct_teach(std::string id, std::vector<EditResolution> resolutions) override {
    std::string text = fmt::format("correct_teach {}", id);
    for (const auto& r : resolutions) text += fmt::format(" {}={}", r.edit_id, r.accepted);
    calls.push_back(text);
    co_return vorel_core::Unexpected(ZovError::correction_error("x"));
  }
  // An error without a payload, so its reply ends right after the variant index.
  asio::awaitable<ZovResult<bool>> correct_save() override {
    calls.push_back("correct_save");
    co_return vorel_core::Unexpected(ZovError::engine_not_loaded());
  }
};

// Runs one call to its end on a private `io_context`. `run()` returns once the coroutine has
// finished, so `out` is filled before it is returned and the captured references stay valid
// throughout.
Bytes handle(ZovDispatcher& dispatcher, std::uint64_t method_id, const Bytes& args) {
  asio::io_context io;
  Bytes out;
  asio::co_spawn(io, dispatcher.handle(zov_rpc::IncomingCall{1, method_id, {}, args, nullptr}),
                 [&](std::exception_ptr e, Bytes b) {
                   // Rethrown inside the completion handler, the exception leaves through
                   // `io.run()` and fails the test that made the call.
                   if (e) std::rethrow_exception(e);
                   out = std::move(b);
                 });
  io.run();
  return out;
}

// Little-endian f32 bytes.
Bytes f32(float v) {
  // Copies the host's representation, which relies on the little-endian host that `wire.h`
  // asserts. The value 1.0 gives 00 00 80 3F.
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// Joins the parts without separators, as the wire format does, so a case can be written field by
// field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    for (auto b : p) out.push_back(b);
  return out;
}
// A string of fewer than 128 bytes: its length byte, then the bytes.
Bytes text(std::string_view s) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s) b.push_back(static_cast<std::uint8_t>(c));
  return b;
}

// First 8 bytes of `b3sum` of `input`, little-endian: the tool is the independent reference.
std::uint64_t b3sum_u64(const std::string& input) {
  // The input is placed between single quotes in a shell command, so it must not contain a quote
  // itself. The callers pass only "zov." followed by a fixed method name.
  const std::string cmd = fmt::format("printf '%s' '{}' | b3sum --no-names", input);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return 0;
  // Room for 64 hex digits and a terminating zero.
  char hex[65] = {};
  const std::size_t n = std::fread(hex, 1, 64, pipe);
  pclose(pipe);
  // A short read gives 0, so a failed tool shows up as an id mismatch in the caller.
  if (n != 64) return 0;
  std::uint64_t v = 0;
  // Goes from the eighth byte down to the first, so the first byte ends up lowest. The digits
  // 0102030405060708 give 0x0807060504030201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::stoul(std::string(hex + 2 * i, 2), nullptr, 16);
  return v;
}

// Checks each method from its descriptor entry to its reply bytes. The expected bytes are written
// by hand and do not come from the codecs, so an encoder and a decoder that changed together would
// still be noticed.
TEST(ZovDispatcher, ElevenMethods) {
  // The ids are compared with the output of an external tool, so without it the whole test is
  // skipped.
  if (std::system("command -v b3sum >/dev/null") != 0) GTEST_SKIP() << "b3sum not installed (scripts/setup.sh)";
  struct Case {
    const char* method;
    const char* kebab;
    std::vector<std::string_view> arg_names;
    Bytes args;
    std::string call;
    Bytes reply;
  };
  // Rows stand in descriptor order. A success reply starts with 0 and a user error with 1, 0 and
  // the variant index. The `required_downloads` reply reads: success, one repository, "r", "d",
  // one file, "n", "u". The `feed` reply reads: success, option present, "hi", length 2, no
  // alignments, not final, "English", no edits, empty session id. `set_language` ends as 1, 0, 1
  // and "s", which is variant 1 with its payload, and `correct_teach` uses variant 4.
  const Case cases[] = {
      {"required_downloads", "required-downloads", {"model"}, text("0.6b"), "required_downloads 0.6b",
       cat({{0, 1}, text("r"), text("d"), {1}, text("n"), text("u")})},
      {"load_engine", "load-engine", {"model", "cache_dir"}, cat({text("1.7b"), text("/c")}), "load_engine 1.7b /c",
       {0, 1}},
      {"create_session", "create-session", {"opts"}, cat({text("en"), f32(0.5f), f32(0.25f), {5, 12}}),
       "create_session en 0.5 0.25 5 12", cat({{0}, text("session-1")})},
      // The three-sample list: a count byte, then twelve bytes of little-endian floats.
      {"feed", "feed", {"session_id", "samples"},
       cat({text("s"), {3, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}}),
       "feed s [1, -2, 0.5]", cat({{0, 1}, text("hi"), {2, 0, 0}, text("English"), {0, 0}})},
      {"finish_session", "finish-session", {"session_id"}, text("s"), "finish_session s",
       cat({{0}, text("x"), {1, 0, 1, 0, 0, 0}})},
      {"set_language", "set-language", {"session_id", "language"}, cat({text("s"), text("de")}), "set_language s de",
       cat({{1, 0, 1}, text("s")})},
      {"transcribe_samples", "transcribe-samples", {"samples"}, cat({{1}, f32(0.25f)}), "transcribe_samples [0.25]",
       cat({{0}, text("t")})},
      {"get_stats", "get-stats", {}, {}, "get_stats", cat({{0}, f32(1), f32(2), f32(3), f32(4)})},
      {"correct_load", "correct-load", {"dataset_dir", "events_path", "gate_threshold", "ranker_threshold"},
       cat({text("d"), text("e"), f32(0.5f), f32(0.25f)}), "correct_load d e 0.5 0.25", {0, 0}},
      {"correct_teach", "correct-teach", {"session_id", "resolutions"}, cat({text("s"), {1}, text("e1"), {1}}),
       "correct_teach s e1=true", cat({{1, 0, 4}, text("x")})},
      {"correct_save", "correct-save", {}, {}, "correct_save", {1, 0, 0}},
  };
  const ServiceDescriptor& service = zov_service_descriptor();
  EXPECT_EQ(service.name, "Zov");
  // Stops the test on a mismatch, because the loop uses one index for both arrays.
  ASSERT_EQ(std::size(cases), service.methods.size());
  auto backend = std::make_shared<CountingBackend>();
  ZovDispatcher dispatcher(backend);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const MethodDescriptor& m = service.methods[i];
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.arg_names, c.arg_names) << c.method;
    // The id is taken from the BLAKE3 hash of the lowercase service name, a dot and the method
    // name with dashes, such as "zov.load-engine", although the descriptor keeps the name with
    // underscores.
    EXPECT_EQ(m.id, b3sum_u64(fmt::format("zov.{}", c.kebab))) << c.method;
    EXPECT_EQ(m.retry, RetryPolicy{}) << c.method;
    EXPECT_FALSE(dispatcher.args_have_channels(m.id)) << c.method;
    // The dispatcher must answer with the same type references that the descriptor holds.
    EXPECT_EQ(dispatcher.response_wire_shape(m.id), std::optional(m.result)) << c.method;
    EXPECT_EQ(dispatcher.args_type(m.id), std::optional(m.args)) << c.method;
    // The backend is shared by all rows, so the record is emptied before each call and must hold
    // exactly one line after it.
    backend->calls.clear();
    EXPECT_EQ(handle(dispatcher, m.id, c.args), c.reply) << c.method;
    EXPECT_EQ(backend->calls, std::vector<std::string>{c.call});
  }
}

// Sends calls that must fail before the backend is reached, and compares the complete error reply,
// text included. The texts therefore pin how the contexts are nested: argument, then element, then
// record field, then the reader's own message.
TEST(ZovDispatcher, RefusedCallsNeverReachTheBackend) {
  // Hashes whatever name it is given, so "feeds" yields a well-formed id that belongs to no row.
  const auto id = [](const char* method) { return schema::method_id("Zov", method); };
  // The list 1.0, -2.0, 0.5: its count, then four bytes for each float.
  const Bytes three = {3, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0, 0x3F};
  struct Case {
    const char* name;
    std::uint64_t method_id;
    Bytes args;
    QemErrorKind kind;
    // Empty for the unknown method; for the other rows it is the decoder's message.
    std::string text;
  };
  // The offsets and counts follow from the bytes. text("s") takes two bytes, so the missing
  // samples are noticed at offset 2, and text("0.6b") takes five. E8 07 is 104 + 7 * 128 = 1000
  // samples against 12 bytes left. 80 80 80 80 10 is 16 shifted left by 28, or 4294967296, one
  // above the largest u32. C3 opens a two-byte UTF-8 sequence that 28 cannot continue. In the last
  // row the 3 is read as a string length, and the third byte taken, 80, cannot start a character.
  const Case cases[] = {
      {"unknown id with feed's arguments", id("feeds"), cat({text("s"), three}), QemErrorKind::UnknownMethod, ""},
      {"feed without its samples", id("feed"), text("s"), QemErrorKind::InvalidPayload,
       "argument 1: compact: truncated input at offset 2"},
      {"feed with a trailing byte", id("feed"), cat({text("s"), three, {0}}), QemErrorKind::InvalidPayload,
       "compact: 1 trailing bytes"},
      {"feed claiming 1000 samples", id("feed"), cat({text("s"), {0xE8, 0x07}, f32(1), f32(2), f32(3)}),
       QemErrorKind::InvalidPayload, "argument 1: compact: element count 1000 exceeds the 12 bytes left"},
      {"get_stats with an argument", id("get_stats"), text("x"), QemErrorKind::InvalidPayload,
       "compact: 2 trailing bytes"},
      {"correct_save with an argument", id("correct_save"), {0}, QemErrorKind::InvalidPayload, "compact: 1 trailing bytes"},
      {"load_engine with one string", id("load_engine"), text("0.6b"), QemErrorKind::InvalidPayload,
       "argument 1: compact: truncated input at offset 5"},
      {"model name not UTF-8", id("required_downloads"), {2, 0xC3, 0x28}, QemErrorKind::InvalidPayload,
       "argument 0: compact: string is not valid UTF-8"},
      {"rollback_tokens above u32", id("create_session"), cat({text(""), f32(0), f32(0), {0x80, 0x80, 0x80, 0x80, 0x10, 0}}),
       QemErrorKind::InvalidPayload,
       "argument 0: SessionConfig.rollback_tokens: compact: integer 4294967296 out of range (max 4294967295)"},
      {"a resolution's bool of 2", id("correct_teach"), cat({text("s"), {1}, text("e"), {2}}), QemErrorKind::InvalidPayload,
       "argument 1: element 0: EditResolution.accepted: compact: invalid bool byte 2"},
      {"samples where a string goes", id("set_language"), cat({text("s"), three}), QemErrorKind::InvalidPayload,
       "argument 1: compact: string is not valid UTF-8"},
  };
  auto backend = std::make_shared<CountingBackend>();
  ZovDispatcher dispatcher(backend);
  // Counts hook runs over the whole table of cases; a refused call must not trigger one.
  int hooks_run = 0;
  dispatcher.add_post_hook([&](const CallOutcome&) -> asio::awaitable<void> {
    ++hooks_run;
    co_return;
  });
  for (const auto& c : cases) {
    // The expected reply is built from the kind and the text, so a right kind with a wrong message
    // still fails.
    EXPECT_EQ(handle(dispatcher, c.method_id, c.args), zov_rpc::encode_rpc_error(c.kind, c.text)) << c.name;
  }
  // Checked once after the loop, which covers all the cases because nothing clears the record in
  // between.
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_EQ(hooks_run, 0);
  // Unknown identifiers: the default policy, no channels, no reply shape.
  EXPECT_EQ(dispatcher.retry_policy(id("feeds")), RetryPolicy{});
  EXPECT_FALSE(dispatcher.args_have_channels(id("feeds")));
  EXPECT_EQ(dispatcher.response_wire_shape(id("feeds")), std::nullopt);
}

// Registers two hooks and makes one successful and one failing call, to pin both the order of the
// hooks and the `ok` flag they receive.
TEST(ZovDispatcher, PostReplyHooksRunLastRegisteredFirst) {
  auto backend = std::make_shared<CountingBackend>();
  ZovDispatcher dispatcher(backend);
  std::vector<std::string> seen;
  for (const char* name : {"first", "second"}) {
    // `name` is captured by value because the loop variable changes, while `seen` is captured by
    // reference and outlives the calls.
    dispatcher.add_post_hook([&seen, name](const CallOutcome& o) -> asio::awaitable<void> {
      seen.push_back(fmt::format("{} {:016x} {}", name, o.method_id, o.ok));
      co_return;
    });
  }
  const auto stats = schema::method_id("Zov", "get_stats");
  const auto save = schema::method_id("Zov", "correct_save");
  handle(dispatcher, stats, {});
  // The backend answers with an error here, so this shows that hooks also run after a user error,
  // with `ok` false. Only calls refused before the backend go without them.
  handle(dispatcher, save, {});
  // Each call contributes two entries, "second" before "first", and the entries of the first call
  // come before those of the next.
  EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("second {:016x} true", stats), fmt::format("first {:016x} true", stats),
                                             fmt::format("second {:016x} false", save), fmt::format("first {:016x} false", save)}));
}

// The schema records carry the wire names: a set written here by hand from the contract gives the
// same ids (ids hash names, field order and types).
TEST(ZovDispatcher, SchemasCarryTheWireNames) {
  using P = schema::PrimitiveType;
  // Separate from the descriptor's own set. References from the two can be compared because an id
  // depends on the content of the type and not on the set that holds it.
  schema::SchemaSet s;
  const auto str = s.primitive(P::String), f32t = s.primitive(P::F32), f64t = s.primitive(P::F64);
  const auto u32 = s.primitive(P::U32), boolean = s.primitive(P::Bool), i32 = s.primitive(P::I32);
  // Inner records are built before the ones that use them, since a field needs the reference to
  // its type. Names and order must repeat the field lists in `wire.h`.
  const auto confidence = s.structure("Confidence", {{"mean_lp", f32t}, {"min_lp", f32t}, {"mean_m", f32t}, {"min_m", f32t}});
  const auto word = s.structure("AlignedWord", {{"word", str}, {"start", f64t}, {"end", f64t}, {"confidence", confidence}});
  // `span_start` and `span_end` are unsigned while `alias_id` is signed. The two use different
  // varint codecs, so the type matters to the bytes as well as to the id.
  const auto edit = s.structure("CorrectionEdit", {{"edit_id", str}, {"span_start", u32}, {"span_end", u32},
                                                   {"original", str}, {"replacement", str}, {"term", str},
                                                   {"alias_id", i32}, {"ranker_prob", f64t}, {"gate_prob", f64t}});
  const auto feed_result = s.structure(
      "FeedResult", {{"text", str}, {"committed_utf16_len", u32}, {"alignments", s.list(word)}, {"is_final", boolean},
                     {"detected_language", str}, {"correction_edits", s.list(edit)}, {"correction_session_id", str}});
  using V = schema::Variant;
  // The order gives the variant index on the wire: `SessionNotFound` is 1 and `CorrectionError` is
  // 4, as in the hand-written replies above. The payload field is named `session_id` for the first
  // and `message` for the other three variants that have one.
  const auto error = s.enumeration(
      "ZovError", {V::unit("EngineNotLoaded"), V::record("SessionNotFound", {{"session_id", str}}),
                   V::record("LoadFailed", {{"message", str}}), V::record("TranscriptionError", {{"message", str}}),
                   V::record("CorrectionError", {{"message", str}}), V::unit("NotImplemented")});
  const auto config = s.structure("SessionConfig", {{"language", str}, {"chunk_duration", f32t}, {"vad_threshold", f32t},
                                                    {"rollback_tokens", u32}, {"commit_token_count", u32}});
  // `RepoFile` is built in place because only this record refers to it.
  const auto repo = s.structure("RepoDownload", {{"repo_id", str}, {"local_dir", str},
                                                 {"files", s.list(s.structure("RepoFile", {{"name", str}, {"url", str}}))}});
  const auto stats = s.structure("EngineStats", {{"cpu_percent", f32t}, {"gpu_percent", f32t}, {"vram_used_mb", f32t},
                                                 {"ram_used_mb", f32t}});
  const auto resolution = s.structure("EditResolution", {{"edit_id", str}, {"accepted", boolean}});
  const auto samples = s.list(f32t);
  struct Expected {
    schema::TypeRef args;
    schema::TypeRef result;
  };
  // One row per method in descriptor order. The rows with `std::nullopt` are `required_downloads`
  // and `get_stats`, whose backend methods return bare values. The `feed` row wraps its record in
  // an option, while `finish_session` uses the same record directly.
  const Expected expected[] = {
      {s.tuple({str}), s.call_result(s.list(repo), std::nullopt)},
      {s.tuple({str, str}), s.call_result(boolean, error)},
      {s.tuple({config}), s.call_result(str, error)},
      {s.tuple({str, samples}), s.call_result(s.option(feed_result), error)},
      {s.tuple({str}), s.call_result(feed_result, error)},
      {s.tuple({str, str}), s.call_result(boolean, error)},
      {s.tuple({samples}), s.call_result(str, error)},
      {s.tuple({}), s.call_result(stats, std::nullopt)},
      {s.tuple({str, str, f32t, f32t}), s.call_result(boolean, error)},
      {s.tuple({str, s.list(resolution)}), s.call_result(boolean, error)},
      {s.tuple({}), s.call_result(boolean, error)},
  };
  const ServiceDescriptor& service = zov_service_descriptor();
  // The loop is bounded by the descriptor, so `expected` needs a row for each method; a method
  // added to the service needs one here at the same position.
  for (std::size_t i = 0; i < service.methods.size(); ++i) {
    // Arguments and result are compared separately, so a failure tells which side of the method
    // has changed.
    EXPECT_EQ(service.methods[i].args, expected[i].args) << service.methods[i].method;
    EXPECT_EQ(service.methods[i].result, expected[i].result) << service.methods[i].method;
  }
}

}  // namespace
}  // namespace zov_services
