// GPU frame capture: the process-wide capture settings (copied from each new session), the pulse
// phase, capture-scoped labels, the capture plan that the runtime builds at its creation and
// rebuilds whenever the settings are stored again, and one running capture. At most one capture attempt is made per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "platform/metal/src/capture.h"
#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"

namespace vorel_metal::model::tq1s_metal::runtime {

using vorel_core::Result;

struct MetalCaptureRuntimeConfig {
  bool metal_capture_enabled = false;
  std::optional<std::string> metal_capture_dest;
  std::optional<std::string> metal_capture_to;
  std::optional<std::uint64_t> metal_capture_pulse;
  std::optional<std::string> metal_capture_phase;
  std::optional<std::uint64_t> metal_capture_timeout_ms;
  std::uint64_t metal_capture_count = 0;
};

// Replaces the process-wide settings.
void store_metal_capture_runtime_config(MetalCaptureRuntimeConfig config);
// Copies the seven capture settings of a session configuration (read by name) into the slot.
template <class Config>
void set_metal_capture_runtime_config(const Config& c) {
  MetalCaptureRuntimeConfig s;
  s.metal_capture_enabled = c.metal_capture_enabled;
  s.metal_capture_dest = c.metal_capture_dest;
  if (c.metal_capture_to) s.metal_capture_to = std::string(*c.metal_capture_to);
  s.metal_capture_pulse = c.metal_capture_pulse;
  s.metal_capture_phase = c.metal_capture_phase;
  s.metal_capture_timeout_ms = c.metal_capture_timeout_ms;
  s.metal_capture_count = c.metal_capture_count;
  store_metal_capture_runtime_config(std::move(s));
}
MetalCaptureRuntimeConfig metal_capture_runtime_config();
// The settings with the number of stores so far, which tells a plan that it is out of date.
std::pair<MetalCaptureRuntimeConfig, std::uint64_t> metal_capture_runtime_config_generation();
std::optional<std::uint64_t> parse_capture_timeout_ms();

// The phase of the pulse in progress; empty when none.
void set_capture_phase(std::string_view phase);
void clear_capture_phase();
std::string current_capture_phase();

// While capture is enabled and a phase is set: "{label} [pulse={P} phase={F}]", or "{label} [phase={F}]"
// when no pulse is current; otherwise the label itself.
std::string capture_scoped_label(std::string_view label);

// Destination names map to these; "DeveloperTools" / "GpuTraceDocument" in messages.
using platform::metal::CaptureDestination;
const char* destination_debug(CaptureDestination destination);

// One running capture.
class Tq1sDirectMetalCapture {
 public:
  struct Scope {
    std::optional<std::uint64_t> end_pulse;
    std::optional<std::uint64_t> scope_pulse;
    std::optional<std::string> scope_phase;
  };

  // Consumes the process's one attempt, reads the current settings, chooses the destination and
  // starts the shared capture manager on `capture_object`. A timeout (skip-count captures only,
  // `with_timeout`) arms a thread that stops the capture after that many milliseconds.
  static Result<std::unique_ptr<Tq1sDirectMetalCapture>> from_plan(
      const std::shared_ptr<platform::metal::CommandQueue>& capture_object, Scope scope, bool with_timeout);
  ~Tq1sDirectMetalCapture();

  // Stops the capture (once) and waits for the timeout thread.
  void stop_now();
  const Scope& scope() const { return scope_; }

 private:
  explicit Tq1sDirectMetalCapture(Scope scope) : scope_(std::move(scope)) {}
  Scope scope_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::thread timeout_thread_;
};

struct CaptureOff {};
struct CapturePlannedSkipCount {
  std::uint64_t remaining = 0;
};
struct CapturePlannedPulse {
  std::uint64_t pulse = 0;
};
struct CapturePlannedPhase {
  std::string phase;  // never empty; "all" matches every phase
  std::optional<std::uint64_t> pulse;
};
using Tq1sDirectMetalCaptureState = std::variant<CaptureOff, CapturePlannedSkipCount, CapturePlannedPulse,
                                                 CapturePlannedPhase, std::unique_ptr<Tq1sDirectMetalCapture>>;

// The plan of the settings: off, skip count, pulse or phase; "all" without a pulse is refused.
Result<Tq1sDirectMetalCaptureState> plan_capture(const MetalCaptureRuntimeConfig& settings);

// Whether the process's one capture attempt has been made.
bool metal_capture_consumed();

namespace detail {
// The steps of the plan, run by the runtime under its capture-state mutex.
// Rebuilds the plan when the settings were stored again since `generation` (which it advances),
// so that settings a session writes after the runtime exists take effect; a running capture and
// a used-up attempt are kept. Settings that cannot be planned turn capture off and are returned once.
Result<void> refresh_plan(Tq1sDirectMetalCaptureState& state, std::uint64_t& generation);
// At the start of a command buffer: skip-count and trigger checks, scope stop.
void on_command_buffer(Tq1sDirectMetalCaptureState& state, const std::shared_ptr<platform::metal::CommandQueue>& queue);
// At the start and end of pulse `pulse`; whether a capture started / stopped.
bool on_pulse_begin(Tq1sDirectMetalCaptureState& state, const std::shared_ptr<platform::metal::CommandQueue>& queue,
                    std::uint64_t pulse);
bool on_pulse_end(Tq1sDirectMetalCaptureState& state, std::uint64_t pulse);
// "off", "skip_count", "pulse", "phase" or "active".
const char* state_kind(const Tq1sDirectMetalCaptureState& state);
}  // namespace detail

// Pulse hooks of the session, on the process-wide runtime.
Result<bool> direct_metal_capture_begin_selected_pulse(std::uint64_t pulse);
Result<bool> direct_metal_capture_end_selected_pulse(std::uint64_t pulse);

}  // namespace vorel_metal::model::tq1s_metal::runtime
