/*
 * Decides when the process's single GPU frame capture starts and stops, and carries it out.
 * Settings are stored in one locked slot whose generation rises with each store; refresh_plan
 * compares that number and has plan_capture turn newer settings into a state variant.
 * on_command_buffer and on_pulse_begin turn a planned state into a running capture through start
 * and from_plan, and on_command_buffer or on_pulse_end turn it off once its scope is left. The
 * pulse and phase they compare are process-wide values kept apart from the plan. The state has no
 * lock of its own here, so calls on one state must not overlap.
 */
#include "vorel-metal/src/model/tq1s_metal/capture.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "vorel-core/src/exception.h"
#include "vorel-core/src/log.h"
#include "vorel-core/src/utf8.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal::runtime {

using vorel_core::fail;

namespace {

constexpr const char* kTarget = "vorel_metal::model::tq1s_metal::runtime";

struct SettingsSlot {
  std::mutex mutex;
  MetalCaptureRuntimeConfig settings;
  std::uint64_t generation = 0;  // stores so far
};
// The slot is allocated once and never deleted, so it stays usable while static objects are being
// destroyed at process exit.
SettingsSlot& settings_slot() {
  static SettingsSlot* slot = new SettingsSlot();
  return *slot;
}

struct PhaseSlot {
  std::mutex mutex;
  std::string phase;
};
PhaseSlot& phase_slot() {
  static PhaseSlot* slot = new PhaseSlot();
  return *slot;
}

std::atomic<bool> METAL_CAPTURE_CONSUMED{false};

// A string of blanks only comes back empty, which plan_capture treats as no phase.
std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + vorel_core::debug_quote(*v) + ")" : "None";
}
std::string optional_debug(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

std::uint64_t current_pulse() { return features::CURRENT_CAPTURE_PULSE.load(std::memory_order_acquire); }

// Starts a capture; a failure is logged and turns capture off for the process.
bool start(Tq1sDirectMetalCaptureState& state, const std::shared_ptr<platform::metal::CommandQueue>& queue,
           Tq1sDirectMetalCapture::Scope scope, bool with_timeout) {
  // Both outcomes below replace the state's alternative, so a caller's pointer into the former
  // plan is dead once this returns. Callers therefore pass the scope as a value built from the
  // plan beforehand.
  auto started = Tq1sDirectMetalCapture::from_plan(queue, std::move(scope), with_timeout);
  if (!started) {
    vorel_core::log::get(kTarget)->error("direct-metal-capture: {}; capture is off for this process",
                                         started.error().what());
    state = CaptureOff{};
    return false;
  }
  state = std::move(*started);
  return true;
}

}  // namespace

void store_metal_capture_runtime_config(MetalCaptureRuntimeConfig config) {
  SettingsSlot& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  slot.settings = std::move(config);
  ++slot.generation;
}

MetalCaptureRuntimeConfig metal_capture_runtime_config() { return metal_capture_runtime_config_generation().first; }

// Settings and generation are copied under one lock, so the number belongs to exactly these
// settings even when another thread stores new ones.
std::pair<MetalCaptureRuntimeConfig, std::uint64_t> metal_capture_runtime_config_generation() {
  SettingsSlot& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  return {slot.settings, slot.generation};
}

std::optional<std::uint64_t> parse_capture_timeout_ms() { return metal_capture_runtime_config().metal_capture_timeout_ms; }

void set_capture_phase(std::string_view phase) {
  PhaseSlot& slot = phase_slot();
  std::lock_guard lock(slot.mutex);
  slot.phase.assign(phase);
}

void clear_capture_phase() {
  PhaseSlot& slot = phase_slot();
  std::lock_guard lock(slot.mutex);
  slot.phase.clear();
}

std::string current_capture_phase() {
  PhaseSlot& slot = phase_slot();
  std::lock_guard lock(slot.mutex);
  return slot.phase;
}

// The settings lock is released before the phase lock is taken, so the two are never held
// together. With capture enabled, label "mix", pulse 7 and phase "decode" give "mix [pulse=7
// phase=decode]".
std::string capture_scoped_label(std::string_view label) {
  bool enabled;
  {
    SettingsSlot& slot = settings_slot();
    std::lock_guard lock(slot.mutex);
    enabled = slot.settings.metal_capture_enabled;
  }
  if (!enabled) return std::string(label);
  const std::string phase = current_capture_phase();
  if (phase.empty()) return std::string(label);
  const std::uint64_t pulse = current_pulse();
  if (pulse == features::ABSENT) return fmt::format("{} [phase={}]", label, phase);
  return fmt::format("{} [pulse={} phase={}]", label, pulse, phase);
}

const char* destination_debug(CaptureDestination destination) {
  return destination == CaptureDestination::kGpuTraceDocument ? "GpuTraceDocument" : "DeveloperTools";
}

bool metal_capture_consumed() { return METAL_CAPTURE_CONSUMED.load(); }

Result<std::unique_ptr<Tq1sDirectMetalCapture>> Tq1sDirectMetalCapture::from_plan(
    const std::shared_ptr<platform::metal::CommandQueue>& capture_object, Scope scope, bool with_timeout) {
  // The exchange comes before any check of the settings, so an attempt that fails on a bad
  // destination or path uses up the process's one attempt as well.
  if (METAL_CAPTURE_CONSUMED.exchange(true)) return fail("direct-Metal capture was already consumed for this process");
  const MetalCaptureRuntimeConfig settings = metal_capture_runtime_config();

  const std::optional<std::string>& dest = settings.metal_capture_dest;
  const std::optional<std::string>& to = settings.metal_capture_to;
  CaptureDestination destination;
  // An empty destination counts as unset, and the output path then decides: with a path the
  // capture goes to a document, without one to the developer tools.
  if (!dest || dest->empty()) {
    destination = to ? CaptureDestination::kGpuTraceDocument : CaptureDestination::kDeveloperTools;
  } else if (*dest == "devtools" || *dest == "developer-tools" || *dest == "xcode") {
    if (to) return fail("metal_capture_to is set but metal_capture_dest is not 'document'; these settings conflict");
    destination = CaptureDestination::kDeveloperTools;
  } else if (*dest == "document" || *dest == "gputrace" || *dest == "gpu-trace") {
    if (!to)
      return fail("metal_capture_to is required when metal_capture_enabled=true and metal_capture_dest=document");
    destination = CaptureDestination::kGpuTraceDocument;
  } else {
    return fail(fmt::format(
        "metal_capture_dest must be one of: devtools, developer-tools, xcode, document, gputrace, gpu-trace; got {}",
        *dest));
  }

  platform::metal::CaptureDescriptor descriptor;
  descriptor.destination = destination;
  if (destination == CaptureDestination::kGpuTraceDocument) {
    // Both branches that choose the document destination have made sure that `to` holds a value,
    // so it can be dereferenced here and below.
    const std::filesystem::path path(*to);
    if (!path.is_absolute()) return fail(fmt::format("metal_capture_to must be an absolute path, got {}", *to));
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing output and is refused.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return fail(fmt::format("refusing to overwrite existing Metal capture output {}", *to));
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail(fmt::format("creating Metal capture output directory {}: {}", parent.string(), ec.message()));
    }
  }
  auto& manager = platform::metal::CaptureManager::shared();
  if (!manager.supports_destination(destination))
    return fail(fmt::format("Metal capture destination {} is not supported on this system",
                            destination_debug(destination)));
  if (destination == CaptureDestination::kGpuTraceDocument) {
    if (!vorel_core::is_valid_utf8(*to)) return fail(fmt::format("Metal capture output path must be valid UTF-8: {}", *to));
    descriptor.output_path = *to;
  }
  descriptor.command_queue = capture_object;
  platform::metal::Error error;
  if (!manager.start_capture(descriptor, &error)) {
    const std::string where = destination == CaptureDestination::kGpuTraceDocument ? " (" + *to + ")" : "";
    return fail(fmt::format("starting direct-metal capture with destination {}{}: {}", destination_debug(destination),
                            where, error.description));
  }

  std::unique_ptr<Tq1sDirectMetalCapture> capture(new Tq1sDirectMetalCapture(std::move(scope)));
  // The flag is set before the timeout thread is created; a thread that found it false would leave
  // the capture running.
  capture->running_->store(true);
  if (with_timeout && settings.metal_capture_timeout_ms) {
    const std::uint64_t t = *settings.metal_capture_timeout_ms;
    // Splits the milliseconds into whole seconds and a remainder: 2500 gives 2 s plus 500 *
    // 1000000 ns.
    const auto duration = std::chrono::seconds(t / 1000) + std::chrono::nanoseconds((t % 1000) * 1000000);
    // The thread holds its own reference to the flag and not a pointer to the capture object.
    // Whichever of this thread and stop_now first swaps the flag from true to false stops the
    // manager; the other sees false and leaves it alone.
    capture->timeout_thread_ = std::thread([running = capture->running_, duration] {
      std::this_thread::sleep_for(duration);
      if (running->exchange(false)) platform::metal::CaptureManager::shared().stop_capture();
    });
  }
  return capture;
}

void Tq1sDirectMetalCapture::stop_now() {
  if (running_->exchange(false)) platform::metal::CaptureManager::shared().stop_capture();
  // The joinable check lets the destructor call this again after an explicit stop, since a thread
  // can be joined only once.
  if (timeout_thread_.joinable()) timeout_thread_.join();
}

// Replacing or destroying the state variant ends a running capture through this destructor. The
// join inside is needed because destroying a std::thread that is still joinable terminates the
// process.
Tq1sDirectMetalCapture::~Tq1sDirectMetalCapture() { stop_now(); }

Result<Tq1sDirectMetalCaptureState> plan_capture(const MetalCaptureRuntimeConfig& settings) {
  if (!settings.metal_capture_enabled) return Tq1sDirectMetalCaptureState{CaptureOff{}};
  std::optional<std::string> phase;
  if (settings.metal_capture_phase) {
    std::string trimmed = trim(*settings.metal_capture_phase);
    if (!trimmed.empty()) phase = std::move(trimmed);
  }
  const std::optional<std::uint64_t> pulse = settings.metal_capture_pulse;
  // With neither a phase nor a pulse, the capture is triggered by counting command buffers. A
  // phase, when present, takes precedence over a plain pulse plan and carries the pulse along as a
  // second condition.
  if (!phase && !pulse) return Tq1sDirectMetalCaptureState{CapturePlannedSkipCount{settings.metal_capture_count}};
  if (!phase) return Tq1sDirectMetalCaptureState{CapturePlannedPulse{*pulse}};
  if (*phase == "all" && !pulse) return fail("metal_capture_phase=all requires metal_capture_pulse to target one pulse");
  return Tq1sDirectMetalCaptureState{CapturePlannedPhase{std::move(*phase), pulse}};
}

namespace detail {

Result<void> refresh_plan(Tq1sDirectMetalCaptureState& state, std::uint64_t& generation) {
  auto [settings, now] = metal_capture_runtime_config_generation();
  if (now == generation) return {};
  // Advanced before the early return and before planning, so settings that cannot be planned
  // report their error once and not on every later call.
  generation = now;
  if (std::holds_alternative<std::unique_ptr<Tq1sDirectMetalCapture>>(state) || metal_capture_consumed()) return {};
  auto plan = plan_capture(settings);
  if (!plan) {
    state = CaptureOff{};
    return vorel_core::Unexpected(std::move(plan).error());
  }
  state = std::move(*plan);
  return {};
}

// Takes at most one step per call: the branches test the state as it was on entry, so the scope of
// a capture started here is first checked at the next command buffer.
void on_command_buffer(Tq1sDirectMetalCaptureState& state, const std::shared_ptr<platform::metal::CommandQueue>& queue) {
  const std::uint64_t p = current_pulse();
  if (auto* skip = std::get_if<CapturePlannedSkipCount>(&state)) {
    // With a count of 2 the first two command buffers are skipped and the third starts the
    // capture; a count of 0 starts it at the first.
    if (skip->remaining > 0) {
      --skip->remaining;
      return;
    }
    // The empty scope matches no stop condition here or in on_pulse_end, so such a capture lasts
    // until its timeout or until the state is destroyed.
    start(state, queue, {}, true);
  } else if (auto* planned = std::get_if<CapturePlannedPulse>(&state)) {
    if (p != planned->pulse) return;
    vorel_core::log::get(kTarget)->error("direct-metal-capture: start pulse={}", p);
    // Only the end pulse is set, so the scope check below never stops this capture; on_pulse_end
    // does.
    start(state, queue, {planned->pulse, std::nullopt, std::nullopt}, false);
  } else if (auto* planned_phase = std::get_if<CapturePlannedPhase>(&state)) {
    const std::string f = current_capture_phase();
    const bool all = planned_phase->phase == "all";
    if (!(all || f == planned_phase->phase)) return;
    if (planned_phase->pulse && *planned_phase->pulse != p) return;
    vorel_core::log::get(kTarget)->error("direct-metal-capture: start phase={} pulse={}", planned_phase->phase, p);
    // For "all" the planned pulse is also the end pulse, so on_pulse_end can stop the capture. For
    // a named phase the end pulse stays empty, and the capture stops at the first command buffer
    // whose phase or pulse differs.
    Tq1sDirectMetalCapture::Scope scope{all ? planned_phase->pulse : std::nullopt, planned_phase->pulse,
                                        planned_phase->phase};
    start(state, queue, std::move(scope), false);
  } else if (auto* active = std::get_if<std::unique_ptr<Tq1sDirectMetalCapture>>(&state)) {
    const Tq1sDirectMetalCapture::Scope& s = (*active)->scope();
    const std::string f = current_capture_phase();
    // An unset phase or "all" never counts as left. A capture scoped to phase "a" and pulse 3
    // stops when the phase becomes "b" or the pulse becomes 4, whichever a command buffer sees
    // first.
    const bool out_of_phase = s.scope_phase && *s.scope_phase != "all" && *s.scope_phase != f;
    const bool out_of_pulse = s.scope_pulse && *s.scope_pulse != p;
    if (!out_of_phase && !out_of_pulse) return;
    vorel_core::log::get(kTarget)->error("direct-metal-capture: stop scope=({},{}) (phase_now={}, pulse_now={})",
                                         optional_debug(s.scope_phase), optional_debug(s.scope_pulse),
                                         vorel_core::debug_quote(f), p);
    (*active)->stop_now();
    state = CaptureOff{};
  }
}

// Acts on pulse plans only; skip-count and phase plans wait for on_command_buffer. False can also
// mean that the start failed, in which case the state is already off.
bool on_pulse_begin(Tq1sDirectMetalCaptureState& state, const std::shared_ptr<platform::metal::CommandQueue>& queue,
                    std::uint64_t pulse) {
  auto* planned = std::get_if<CapturePlannedPulse>(&state);
  if (!planned || planned->pulse != pulse) return false;
  vorel_core::log::get(kTarget)->error("direct-metal-capture: start pulse={}", current_pulse());
  return start(state, queue, {planned->pulse, std::nullopt, std::nullopt}, false);
}

bool on_pulse_end(Tq1sDirectMetalCaptureState& state, std::uint64_t pulse) {
  auto* active = std::get_if<std::unique_ptr<Tq1sDirectMetalCapture>>(&state);
  // An empty end pulse compares unequal to every number, so captures without one are left running.
  if (!active || (*active)->scope().end_pulse != pulse) return false;
  (*active)->stop_now();
  vorel_core::log::get(kTarget)->error("direct-metal-capture: stop pulse={}", pulse);
  state = CaptureOff{};
  return true;
}

const char* state_kind(const Tq1sDirectMetalCaptureState& state) {
  // The order must follow the alternatives of Tq1sDirectMetalCaptureState, because the variant's
  // index picks the name: index 2 is CapturePlannedPulse, "pulse".
  static constexpr const char* kinds[] = {"off", "skip_count", "pulse", "phase", "active"};
  return kinds[state.index()];
}

}  // namespace detail

Result<bool> direct_metal_capture_begin_selected_pulse(std::uint64_t pulse) {
  // An error in getting the runtime is returned to the caller before any capture step runs.
  Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime());
  return rt->capture_begin_selected_pulse(pulse);
}

Result<bool> direct_metal_capture_end_selected_pulse(std::uint64_t pulse) {
  Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime());
  return rt->capture_end_selected_pulse(pulse);
}

}  // namespace vorel_metal::model::tq1s_metal::runtime
