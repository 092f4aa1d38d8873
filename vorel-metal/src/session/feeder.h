// The realtime feeder: a `PcmFeeder` that sends its operations over a bounded channel to the
// session, which applies them at the start of its next tick.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vorel-metal/src/session/bounded_channel.h"
#include "vorel-metal/src/session/session.h"

namespace vorel_metal::session {

struct RealtimePcmCommand {
  struct Pcm {
    std::vector<float> samples;
  };
  struct PushStats {
    std::uint64_t counter = 0;
    double value = 0.0;
  };
  struct Close {};
  struct Abort {};
  std::variant<Pcm, PushStats, Close, Abort> value;
};

using RealtimePcmSender = BoundedSender<RealtimePcmCommand>;
using RealtimePcmReceiver = BoundedReceiver<RealtimePcmCommand>;

// Messages the channel holds: `configured` when set and non-zero, else
// max(512, ceil(pulse samples / 256) x 64).
std::uint64_t realtime_feeder_capacity(std::uint64_t pulse_samples, std::optional<std::uint64_t> configured);

class RealtimePcmFeeder final : public PcmFeeder {
 public:
  explicit RealtimePcmFeeder(RealtimePcmSender sender) : sender_(std::move(sender)) {}
  Result<void> push_pcm(std::span<const float> samples) override;
  Result<void> push_stats(std::uint64_t counter, double value) override;
  Result<void> close_input() override;
  Result<void> abort_input() override;

 private:
  Result<void> send(RealtimePcmCommand command);
  RealtimePcmSender sender_;
};

}  // namespace vorel_metal::session
