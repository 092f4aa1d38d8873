// Shared helpers of the GPU runtime tests: log capture, child-process checks, test buffers,
// one-recording runs, the probe kernel.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/metal/src/capture_document.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal::test {

namespace rt = runtime;

// Each message is kept as one string, `logger|level|payload`, so a warning "low" from logger `vm`
// is matched as `vm|warning|low`. The `std::mutex` base gives the sink a lock that covers both
// logging threads and the readers below.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the lock, so a caller can walk the lines while other threads go on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    // The search runs on the copy from `lines()`, after the lock is released. Taking `mutex_` here
    // as well would deadlock, since it is not recursive.
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 protected:
  // `base_sink` already holds `mutex_` when it calls this, so the push needs no lock of its own
  // and must not take one.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // spdlog's views are not null-terminated, so each is passed on with its explicit size.
    lines_.push_back(fmt::format("{}|{}|{}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(spdlog::level::to_string_view(msg.level).data(),
                                                  spdlog::level::to_string_view(msg.level).size()),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Checks inside a child process: a failed check prints and ends the child with status 1.
#define CHILD_CHECK(cond)                                                                  \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);        \
      std::fflush(stderr);                                                                 \
      std::_Exit(1);                                                                       \
    }                                                                                      \
  } while (0)
// Both operands are bound once to references, so an expression with side effects runs once
// although it is compared and then printed. The operand types need `==` and an fmt formatter.
// `std::_Exit` skips the usual stream flushing, hence the explicit flush before it.
#define CHILD_CHECK_EQ(a, b)                                                               \
  do {                                                                                     \
    const auto& child_a_ = (a);                                                            \
    const auto& child_b_ = (b);                                                            \
    if (!(child_a_ == child_b_)) {                                                         \
      std::fprintf(stderr, "%s:%d: %s == %s failed:\n  %s\n  %s\n", __FILE__, __LINE__, #a, #b, \
                   fmt::format("{}", child_a_).c_str(), fmt::format("{}", child_b_).c_str()); \
      std::fflush(stderr);                                                                 \
      std::_Exit(1);                                                                       \
    }                                                                                      \
  } while (0)

// Runs `body` in a fresh process (the runtime and the capture attempt are once per process).
#define IN_CHILD_PROCESS(...)                                                             \
  do {                                                                                     \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                        \
    EXPECT_EXIT(                                                                           \
        {                                                                                  \
          (__VA_ARGS__)();                                                                          \
          std::fflush(stderr);                                                             \
          std::_Exit(0);                                                                   \
        },                                                                                 \
        ::testing::ExitedWithCode(0), ::testing::_);                                                 \
  } while (0)

// Sets a feature switch (flag, count or real) for the guard's lifetime.
template <class Switch>
struct SwitchGuard {
  // Held by reference, so the switch must outlive the guard.
  Switch& s;
  typename Switch::value_type saved;
  // The old value is loaded in the initialiser list, before the body stores the new one. Nested
  // guards on one switch therefore unwind correctly as long as they are destroyed in reverse
  // order, as scopes do.
  SwitchGuard(Switch& sw, typename Switch::value_type value) : s(sw), saved(sw.load()) { s.store(value); }
  ~SwitchGuard() { s.store(saved); }
};

// `run_probe` hands these 8 bytes to the kernel exactly as they lie in memory, so field order and
// sizes are part of the kernel's interface.
struct ProbeParams {
  std::uint32_t count;
  float bias;
};

// For tests that cannot go on without a runtime: a failure panics with its text instead of being
// returned. The double dereference first opens the Result, then the pointer it holds, and relies
// on `panic` not returning.
inline rt::Tq1sDirectMetalRuntime& the_runtime() {
  auto r = rt::runtime();
  if (!r) vorel_core::panic("runtime: " + r.error().what());
  return **r;
}

// Unwraps a Result that the test expects to succeed and moves the value out, so move-only types
// work. An error panics with its own text, which names the cause in the test output.
template <class T>
T ok(vorel_core::Result<T> r) {
  if (!r) vorel_core::panic("unexpected error: " + r.error().what());
  return std::move(*r);
}
inline void ok(vorel_core::Result<void> r) {
  if (!r) vorel_core::panic("unexpected error: " + r.error().what());
}

// A buffer of the runtime's device holding `values` (at least 4 bytes), labelled `label`.
template <class T>
buffers::MetalBufferHandle labelled_buffer(const std::vector<T>& values, const std::string& label = "test") {
  // The floor of 4 keeps an empty vector from asking for a zero-length buffer: three bytes of
  // input also give 4. The write below covers the bytes of `values` and leaves any padding alone.
  const std::uint64_t bytes = std::max<std::uint64_t>(values.size() * sizeof(T), 4);
  auto b = ok(the_runtime().device().new_buffer_with_accounting_site(bytes, "test", label));
  ok(b.write_bytes(0, std::as_bytes(std::span(values))));
  return b;
}

// A labelled test buffer holding `values` (at least `min_bytes` long, at least 1 byte).
template <class T>
buffers::MetalBufferHandle buffer_of(const std::vector<T>& values, std::uint64_t min_bytes = 0) {
  // The largest of the three wins: 3 floats with `min_bytes` 64 give 64 bytes, of which the first
  // 12 are written, and an empty vector gives a 1-byte buffer.
  const std::uint64_t bytes = std::max<std::uint64_t>({values.size() * sizeof(T), min_bytes, 1});
  auto b = ok(the_runtime().device().new_buffer_with_accounting_site(bytes, "test", "test"));
  ok(b.write_bytes(0, std::as_bytes(std::span(values))));
  return b;
}
inline buffers::MetalBufferHandle filled(std::size_t count, float value) {
  return buffer_of(std::vector<float>(count, value));
}

// Runs `work` in one recording and finishes it.
inline void record(const std::function<vorel_core::Result<void>(recording::Tq1sCommandBufferRecording&)>& work) {
  // `ok` turns an error coming back from the recording into a panic, so this suits work that must
  // succeed. Refusals are tested with `expect_encodes_nothing`.
  ok(the_runtime().with_command_recording("test.encoders.command_buffer", "test.encoders",
                                          [&](recording::Tq1sCommandBufferRecording& r) { return work(r); }));
}

// Encoder tests run the deterministic build unless they switch.
class DeterministicFlavourTest : public ::testing::Test {
 protected:
  // The two flags are switched together here, but a test may set them again in its body.
  void SetUp() override { features::set_fast_metal_flavours(false, false); }
  // Sets both flags to true whatever they were before, so a test that changed them need not
  // restore them. GoogleTest calls this after a fatal assertion too.
  void TearDown() override { features::set_fast_metal_flavours(true, true); }
};

// `work` fails with exactly `message` and makes no encoder call (no pipeline, binding or
// threadgroup-memory call); the recording it ran in is finished.
inline void expect_encodes_nothing(const std::function<vorel_core::Result<void>(rt::Tq1sCommandBufferRecording&)>& work,
                                   const std::string& message) {
  rt::testing::EncoderCallLog log;
  auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
  // Installed after the recording has begun and removed before it finishes, so the log holds just
  // the calls made by `work`. Removing it also keeps the observer from pointing at `log` once this
  // function returns.
  rt::testing::set_encoder_call_observer(&log);
  const vorel_core::Result<void> result = work(rec);
  rt::testing::set_encoder_call_observer(nullptr);
  // The recording is finished before the first assertion, because a failing ASSERT returns from
  // this helper at once and would leave it open.
  ok(std::move(rec).finish());
  // This must be fatal: reading `error()` from a successful result is not allowed. It leaves this
  // helper, not the calling test.
  ASSERT_FALSE(result.has_value()) << message;
  EXPECT_EQ(result.error().what(), message);
  EXPECT_EQ(log.pipeline_sets, 0u) << message;
  EXPECT_TRUE(log.set_buffers.empty()) << message;
  EXPECT_TRUE(log.threadgroup_memory_indexes.empty()) << message;
}

// Runs the probe over `count` values (in + bias) as one stand-alone dispatch; returns the output.
inline vorel_core::Result<std::vector<float>> run_probe(const std::vector<float>& in, float bias) {
  // Buffer and dispatch errors are returned to the caller through `ZOV_TRY`; just a failure to get
  // the runtime panics.
  auto& r = the_runtime();
  const auto count = static_cast<std::uint32_t>(in.size());
  auto input = ZOV_TRY(new_shared_f32_buffer_from_slice(in, "probe.in"));
  auto output = ZOV_TRY(rt::new_shared_f32_buffer_labeled(4 * in.size(), "probe.out"));
  const ProbeParams p{count, bias};
  auto params = ZOV_TRY(r.device().new_buffer_with_data(std::as_bytes(std::span<const ProbeParams, 1>(&p, 1))));
  const rt::MetalBufferBinding bindings[] = {{input}, {output}, {params}};
  // The group count rounds up: 100 values give (100 + 63) / 64 = 2 groups, 128 threads in total.
  // The true number of values travels in `params`.
  ZOV_TRY(r.dispatch_with_offsets("tq1s_runtime_probe", bindings, {(count + 63) / 64, 1, 1}, {64, 1, 1}));
  return output.read_f32_vec(0, count);
}

// Keeps the document entry of every command buffer committed while installed.
class DocumentBackend : public platform::metal::CaptureBackend {
 public:
  // Accepting every destination here and every descriptor in `start` lets a capture begin whatever
  // target the code under test asks for.
  bool supports_destination(platform::metal::CaptureDestination) const override { return true; }
  bool start(const platform::metal::CaptureDescriptor&, platform::metal::Error*) override { return true; }
  // The buffer is turned into its JSON entry at once, so nothing refers to `cb` after the call.
  // Entries follow commit order and pile up across captures, as `start` and `stop` do not clear
  // them.
  void record(const platform::metal::CapturedCommandBuffer& cb) override {
    entries.push_back(platform::metal::capture_document_entry(cb));
  }
  void stop() override {}
  std::vector<nlohmann::ordered_json> entries;
};

}  // namespace vorel_metal::model::tq1s_metal::test
