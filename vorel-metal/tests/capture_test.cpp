/*
 * Checks how capture settings become a plan, how that plan starts and stops a capture around GPU
 * work, and what the written JSON document holds. Settings, phase and pulse are process-wide: a
 * test stores them, runs small probes, then reads the runtime's state kind and the document. A
 * process has a single capture attempt, and a failed start uses it up too. Tests that can spend it
 * therefore run in a child process, while the planning and label tests run in the test process
 * itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "vorel-metal/src/model/tq1s_metal/capture.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace fs = std::filesystem;
using rt::MetalCaptureRuntimeConfig;

// Restores the capture settings, phase and pulse after a test.
struct CaptureGuard {
  // Settings and pulse are saved when the guard is built, so it has to come before the first
  // change. The phase is not saved; the destructor clears it.
  MetalCaptureRuntimeConfig saved = rt::metal_capture_runtime_config();
  std::uint64_t pulse = features::CURRENT_CAPTURE_PULSE.load();
  ~CaptureGuard() {
    rt::store_metal_capture_runtime_config(saved);
    rt::clear_capture_phase();
    features::CURRENT_CAPTURE_PULSE.store(pulse);
  }
};

// The process id keeps parallel runs apart. The directory is removed but not created, so a capture
// that writes below it has to create the folders.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("zov-capture-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  return dir;
}

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  // With exceptions off, a missing or broken file gives a discarded value instead of a throw,
  // which callers test with is_discarded().
  return nlohmann::json::parse(in, nullptr, false);
}

std::vector<std::string> command_buffer_labels(const nlohmann::json& doc) {
  std::vector<std::string> out;
  for (const auto& cb : doc["command_buffers"]) out.push_back(cb["label"].get<std::string>());
  return out;
}

// Runs one piece of GPU work and checks its result, 1 + 2 = 3 in all 16 elements. In a captured
// document each probe appears as one command buffer.
void probe() {
  auto out = run_probe(std::vector<float>(16, 1.0f), 2.0f);
  CHILD_CHECK(out.has_value());
  CHILD_CHECK(*out == std::vector<float>(16, 3.0f));
}

TEST(Capture, PlanFromSettings) {
  struct Case {
    MetalCaptureRuntimeConfig settings;
    std::string kind;
  };
  // The skip count is 3 in each case, so that it shows up in the plan only when neither pulse nor
  // phase is chosen.
  auto cfg = [](std::optional<std::uint64_t> pulse, std::optional<std::string> phase, bool enabled = true) {
    MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = enabled;
    c.metal_capture_pulse = pulse;
    c.metal_capture_phase = std::move(phase);
    c.metal_capture_count = 3;
    return c;
  };
  // The disabled setting wins over everything else. A phase of blanks counts as no phase, and a
  // phase together with a pulse gives a phase plan.
  const Case cases[] = {
      {cfg(7, "decode", false), "off"},   {cfg(std::nullopt, std::nullopt), "skip_count"},
      {cfg(std::nullopt, "   "), "skip_count"}, {cfg(7, std::nullopt), "pulse"},
      {cfg(std::nullopt, " decode "), "phase"},  {cfg(7, "all"), "phase"},
  };
  for (const Case& c : cases) {
    auto plan = ok(rt::plan_capture(c.settings));
    EXPECT_EQ(rt::detail::state_kind(plan), c.kind);
  }
  auto skip = ok(rt::plan_capture(cfg(std::nullopt, std::nullopt)));
  EXPECT_EQ(std::get<rt::CapturePlannedSkipCount>(skip).remaining, 3u);
  auto phase = ok(rt::plan_capture(cfg(std::nullopt, " decode ")));
  // The phase is stored without its surrounding spaces, so it can match the name given to
  // set_capture_phase.
  EXPECT_EQ(std::get<rt::CapturePlannedPhase>(phase).phase, "decode");
  EXPECT_FALSE(std::get<rt::CapturePlannedPhase>(phase).pulse);
  auto all = rt::plan_capture(cfg(std::nullopt, "all"));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().what(), "metal_capture_phase=all requires metal_capture_pulse to target one pulse");

  // Skip counts count down without starting anything.
  rt::Tq1sDirectMetalCaptureState state = rt::CapturePlannedSkipCount{2};
  // The count goes 2, 1, 0. A null second argument is enough here because nothing is started while
  // the count is still above zero; the start would come with the next command buffer.
  rt::detail::on_command_buffer(state, nullptr);
  rt::detail::on_command_buffer(state, nullptr);
  EXPECT_EQ(std::get<rt::CapturePlannedSkipCount>(state).remaining, 0u);
  // Planning and counting down leave the process's one attempt unused.
  EXPECT_FALSE(rt::metal_capture_consumed());
}

TEST(Capture, ScopedLabels) {
  // This test changes process-wide settings in the test process, so they must be put back for
  // later tests.
  CaptureGuard guard;
  MetalCaptureRuntimeConfig c;
  rt::store_metal_capture_runtime_config(c);
  rt::set_capture_phase("resume");
  features::CURRENT_CAPTURE_PULSE.store(12);
  // Phase and pulse are both set, yet the label stays plain as long as capture is disabled.
  EXPECT_EQ(rt::capture_scoped_label("zov.tq1s.command_buffer"), "zov.tq1s.command_buffer");
  c.metal_capture_enabled = true;
  rt::store_metal_capture_runtime_config(c);
  EXPECT_EQ(rt::capture_scoped_label("zov.tq1s.command_buffer"), "zov.tq1s.command_buffer [pulse=12 phase=resume]");
  // ABSENT stands for no pulse, and the label then leaves that part out. With no phase either, the
  // brackets go as well.
  features::CURRENT_CAPTURE_PULSE.store(features::ABSENT);
  EXPECT_EQ(rt::capture_scoped_label("zov.tq1s.command_buffer"), "zov.tq1s.command_buffer [phase=resume]");
  EXPECT_EQ(rt::current_capture_phase(), "resume");
  rt::clear_capture_phase();
  EXPECT_EQ(rt::capture_scoped_label("zov.tq1s.command_buffer"), "zov.tq1s.command_buffer");
  // Recordings carry the decorated labels.
  rt::set_capture_phase("decode");
  auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "cb", "enc"));
  EXPECT_EQ(rec.command_buffer().label(), "cb [phase=decode]");
  EXPECT_EQ(rec.encoder().label(), "enc [phase=decode]");
}

// One probe per pulse between the session's pulse hooks, in phase "decode"; only pulse `captured`
// starts and stops a capture.
void run_pulses(std::initializer_list<std::uint64_t> pulses, std::uint64_t captured) {
  for (std::uint64_t pulse : pulses) {
    // The pulse is stored before the begin hook and the phase is set before the probe, because the
    // labels are built from both. The end hook runs while the phase is still set.
    features::CURRENT_CAPTURE_PULSE.store(pulse);
    // The hooks report whether this very call started or stopped a capture. For pulses 6, 7, 8
    // with 7 captured they return false, true, false.
    CHILD_CHECK_EQ(ok(rt::direct_metal_capture_begin_selected_pulse(pulse)), pulse == captured);
    rt::set_capture_phase("decode");
    probe();
    CHILD_CHECK_EQ(ok(rt::direct_metal_capture_end_selected_pulse(pulse)), pulse == captured);
    rt::clear_capture_phase();
  }
}

TEST(Capture, PulseCaptureWritesTheDocumentOfThatPulse) {
  IN_CHILD_PROCESS([] {
    const fs::path dir = fresh_dir("pulse");
    // Neither the directory nor "nested" exists yet, so the capture has to create both.
    const fs::path path = dir / "nested" / "pulse7.json";
    MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = true;
    c.metal_capture_dest = "gpu-trace";
    c.metal_capture_to = path.string();
    c.metal_capture_pulse = 7;
    rt::store_metal_capture_runtime_config(c);
    // The sink is added before the pulses run, since it has to see the start line. Both notices
    // are logged at error level.
    auto sink = std::make_shared<LineSink>();
    vorel_core::log::add_sink(sink);

    run_pulses({6, 7, 8}, 7);
    CHILD_CHECK(sink->contains("runtime|error|direct-metal-capture: start pulse=7"));
    CHILD_CHECK(sink->contains("runtime|error|direct-metal-capture: stop pulse=7"));
    // After the stop the state is "off" and not a new pulse plan, so pulse 8 runs without a
    // capture.
    CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("off"));

    const nlohmann::json doc = read_json(path);
    CHILD_CHECK(!doc.is_discarded());
    CHILD_CHECK_EQ(doc["format"].get<std::string>(), std::string("zov-capture"));
    CHILD_CHECK_EQ(doc["capture_object"]["queue"].get<std::string>(), std::string("zov.tq1s.command_queue"));
    // The probes of pulses 6 and 8 are missing from the document, which shows that the capture
    // covers just the span between the two hooks of pulse 7.
    CHILD_CHECK(command_buffer_labels(doc) == std::vector<std::string>{"zov.tq1s.command_buffer [pulse=7 phase=decode]"});
    const auto& cb = doc["command_buffers"][0];
    CHILD_CHECK_EQ(cb["queue"].get<std::string>(), std::string("zov.tq1s.command_queue"));
    const auto& pass = cb["passes"][0];
    CHILD_CHECK_EQ(pass["kind"].get<std::string>(), std::string("compute"));
    CHILD_CHECK_EQ(pass["label"].get<std::string>(), std::string("tq1s_runtime_probe [pulse=7 phase=decode]"));
    const auto& dispatch = pass["commands"][0];
    CHILD_CHECK_EQ(dispatch["function"].get<std::string>(), std::string("tq1s_runtime_probe"));
    CHILD_CHECK(dispatch["grid"] == nlohmann::json::array({1, 1, 1}));
    CHILD_CHECK(dispatch["threadgroup"] == nlohmann::json::array({64, 1, 1}));
    CHILD_CHECK_EQ(dispatch["bindings"][0]["buffer"].get<std::string>(), std::string("probe.in"));
    CHILD_CHECK_EQ(dispatch["bindings"][1]["buffer"].get<std::string>(), std::string("probe.out"));
    // 16 floats of 4 bytes each.
    CHILD_CHECK_EQ(dispatch["bindings"][1]["length"].get<std::uint64_t>(), std::uint64_t{64});
    fs::remove_all(dir);
  });
}

// The engine's order: the runtime exists (model load) before a session writes its settings.
TEST(Capture, SettingsWrittenAfterTheRuntimeTakeEffect) {
  IN_CHILD_PROCESS([] {
    // This first probe creates the runtime under the default settings, so its state is "off"
    // before the capture settings are stored.
    probe();
    CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("off"));
    const fs::path dir = fresh_dir("late");
    const fs::path path = dir / "pulse2.json";
    MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = true;
    c.metal_capture_to = path.string();
    c.metal_capture_pulse = 2;
    rt::store_metal_capture_runtime_config(c);
    run_pulses({1, 2, 3}, 2);
    const nlohmann::json doc = read_json(path);
    CHILD_CHECK(!doc.is_discarded());
    CHILD_CHECK(command_buffer_labels(doc) == std::vector<std::string>{"zov.tq1s.command_buffer [pulse=2 phase=decode]"});

    // The one attempt is used: later settings plan nothing more.
    c.metal_capture_pulse = 5;
    rt::store_metal_capture_runtime_config(c);
    probe();
    // A new plan for pulse 5 would show the kind "pulse".
    CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("off"));
    fs::remove_all(dir);
  });
}

// Settings that cannot be planned, written after the runtime exists: the next command buffer fails
// with the planning error once, then work goes on with capture off.
TEST(Capture, UnplannableLateSettingsFailOnce) {
  IN_CHILD_PROCESS([] {
    // The runtime has to exist before the bad settings are stored; otherwise its creation would
    // fail with this error, as in PhaseAllWithoutPulseFailsRuntimeCreation.
    probe();
    MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = true;
    c.metal_capture_phase = "all";
    rt::store_metal_capture_runtime_config(c);
    // Calls run_probe directly because probe() insists on success.
    auto r = run_probe(std::vector<float>(16, 1.0f), 2.0f);
    CHILD_CHECK(!r);
    CHILD_CHECK_EQ(r.error().what(), std::string("metal_capture_phase=all requires metal_capture_pulse to target one pulse"));
    // The bad settings are still stored, but they are not planned again, so this probe succeeds.
    probe();
    CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("off"));
  });
}

TEST(Capture, PhaseCaptureStopsAtTheFirstCommandBufferOutsideItsScope) {
  IN_CHILD_PROCESS([] {
    const fs::path dir = fresh_dir("phase");
    const fs::path path = dir / "decode.json";
    MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = true;
    c.metal_capture_to = path.string();  // no destination name: a trace document
    c.metal_capture_pulse = 7;
    c.metal_capture_phase = " decode ";
    rt::store_metal_capture_runtime_config(c);
    features::CURRENT_CAPTURE_PULSE.store(7);
    // With a phase set, the pulse hook starts nothing even for the matching pulse; the start is
    // left to the first command buffer in that phase.
    CHILD_CHECK_EQ(ok(rt::direct_metal_capture_begin_selected_pulse(7)), false);
    // The first "resume" is outside the scope, the two "decode" probes are captured, and the
    // second "resume" stops the capture. The last "decode" matches again but the attempt is used,
    // so the document holds two command buffers and not three.
    for (const char* phase : {"resume", "decode", "decode", "resume", "decode"}) {
      rt::set_capture_phase(phase);
      probe();
    }
    CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("off"));
    const nlohmann::json doc = read_json(path);
    CHILD_CHECK(command_buffer_labels(doc) == std::vector<std::string>(2, "zov.tq1s.command_buffer [pulse=7 phase=decode]"));
    fs::remove_all(dir);
  });
}

TEST(Capture, SkipCountCaptureStartsAtTheFourthAndStopsOnItsTimeout) {
  IN_CHILD_PROCESS([] {
    const fs::path dir = fresh_dir("skip");
    const fs::path path = dir / "skip.json";
    MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = true;
    c.metal_capture_dest = "document";
    c.metal_capture_to = path.string();
    c.metal_capture_count = 3;
    c.metal_capture_timeout_ms = 150;
    rt::store_metal_capture_runtime_config(c);
    // A count of 3 lets three command buffers pass, and the fourth starts the capture.
    for (int i = 0; i < 4; ++i) probe();
    CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("active"));
    // Well beyond the 150 ms timeout, so that the capture has ended before the next probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    probe();  // after the timeout: not captured
    // The timeout ends the capture but not the runtime's state, which still reads "active". The
    // proof that it ended is the document, which holds the fourth probe and not the fifth.
    CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("active"));
    const nlohmann::json doc = read_json(path);
    CHILD_CHECK_EQ(doc["command_buffers"].size(), std::size_t{1});
    CHILD_CHECK(rt::metal_capture_consumed());
    fs::remove_all(dir);
  });
}

// A capture that cannot start is logged and turned off; the GPU work goes on.
TEST(Capture, FailedStartDoesNotFailTheWork) {
  struct Case {
    std::optional<std::string> dest;
    bool existing_file;
    std::string message;
  };
  // Destination names are case-sensitive: "document" is accepted and "Document" is not. The last
  // case has no output path either, yet the error names the destination, so that is checked first.
  const Case cases[] = {
      {"devtools", false, "Metal capture destination DeveloperTools is not supported on this system"},
      {"document", true, "refusing to overwrite existing Metal capture output "},
      {"Document", false,
       "metal_capture_dest must be one of: devtools, developer-tools, xcode, document, gputrace, gpu-trace; got Document"},
  };
  for (const Case& k : cases) {
    IN_CHILD_PROCESS([&] {
      const fs::path dir = fresh_dir("failed");
      const fs::path path = dir / "existing.json";
      MetalCaptureRuntimeConfig c;
      c.metal_capture_enabled = true;
      c.metal_capture_dest = k.dest;
      if (k.existing_file) {
        // fresh_dir only names the directory, so it has to be created before the existing file can
        // be placed in it.
        fs::create_directories(dir);
        std::ofstream(path) << "keep";
        c.metal_capture_to = path.string();
      }
      rt::store_metal_capture_runtime_config(c);
      auto sink = std::make_shared<LineSink>();
      vorel_core::log::add_sink(sink);
      // Both probes must still return correct results although the capture start fails along the
      // way.
      probe();
      probe();
      CHILD_CHECK(sink->contains("runtime|error|direct-metal-capture: " + k.message));
      CHILD_CHECK_EQ(the_runtime().capture_state_kind(), std::string("off"));
      CHILD_CHECK(rt::metal_capture_consumed());
      if (k.existing_file) {
        std::ifstream in(path);
        std::string text;
        in >> text;
        // The refusal has to come before the file is opened for writing, or its content would be
        // lost.
        CHILD_CHECK_EQ(text, std::string("keep"));
      }
      fs::remove_all(dir);
    });
  }
}

TEST(Capture, DestinationConflictsAndPaths) {
  // from_plan consumes the process's attempt, so each case runs in its own process.
  struct Case {
    std::optional<std::string> dest, to;
    std::string message;
  };
  // "xcode" does not go with an output path. "gputrace" and "gpu-trace" behave like "document" and
  // need one, which must also be absolute.
  const Case cases[] = {
      {"xcode", "/tmp/x.json", "metal_capture_to is set but metal_capture_dest is not 'document'; these settings conflict"},
      {"gputrace", std::nullopt,
       "metal_capture_to is required when metal_capture_enabled=true and metal_capture_dest=document"},
      {"gpu-trace", "relative/x.json", "metal_capture_to must be an absolute path, got relative/x.json"},
  };
  for (const Case& k : cases) {
    IN_CHILD_PROCESS([&] {
      MetalCaptureRuntimeConfig c;
      c.metal_capture_enabled = true;
      c.metal_capture_dest = k.dest;
      c.metal_capture_to = k.to;
      rt::store_metal_capture_runtime_config(c);
      auto started = rt::Tq1sDirectMetalCapture::from_plan(the_runtime().main_queue(), {}, false);
      CHILD_CHECK(!started);
      CHILD_CHECK_EQ(started.error().what(), k.message);
      // The first call failed on its settings and still used up the attempt, so the same call now
      // gives a different error.
      auto again = rt::Tq1sDirectMetalCapture::from_plan(the_runtime().main_queue(), {}, false);
      CHILD_CHECK_EQ(again.error().what(), std::string("direct-Metal capture was already consumed for this process"));
    });
  }
}

TEST(Capture, PhaseAllWithoutPulseFailsRuntimeCreation) {
  IN_CHILD_PROCESS([] {
    MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = true;
    c.metal_capture_phase = "all";
    rt::store_metal_capture_runtime_config(c);
    // The second call gives the same error again: a failed creation leaves no half-built runtime
    // behind. This differs from settings stored after creation, which fail one command buffer and
    // are then dropped.
    for (int i = 0; i < 2; ++i) {
      auto r = rt::runtime();
      CHILD_CHECK(!r);
      CHILD_CHECK_EQ(r.error().what(),
                     std::string("metal_capture_phase=all requires metal_capture_pulse to target one pulse"));
    }
  });
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
