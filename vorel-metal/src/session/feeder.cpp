/*
 * Each feeder operation is wrapped as one command and handed to the bounded sender through `send`,
 * which turns a refused command into an error for the caller.
 */
#include "vorel-metal/src/session/feeder.h"

#include <algorithm>

namespace vorel_metal::session {

std::uint64_t realtime_feeder_capacity(std::uint64_t pulse_samples, std::optional<std::uint64_t> configured) {
  if (configured && *configured != 0) return *configured;
  // Rounding up by quotient and remainder cannot overflow, as adding 255 first could. 5120 samples
  // make 20 blocks and 1280 messages; 1000 make 4 blocks, whose 256 is raised to 512.
  const std::uint64_t blocks = pulse_samples / 256 + (pulse_samples % 256 != 0 ? 1 : 0);
  return std::max<std::uint64_t>(512, blocks * 64);
}

Result<void> RealtimePcmFeeder::send(RealtimePcmCommand command) {
  if (!sender_.send(std::move(command))) return vorel_core::fail("realtime session is closed");
  return {};
}

Result<void> RealtimePcmFeeder::push_pcm(std::span<const float> samples) {
  return send({RealtimePcmCommand::Pcm{{samples.begin(), samples.end()}}});
}

Result<void> RealtimePcmFeeder::push_stats(std::uint64_t counter, double value) {
  return send({RealtimePcmCommand::PushStats{counter, value}});
}

Result<void> RealtimePcmFeeder::close_input() { return send({RealtimePcmCommand::Close{}}); }

Result<void> RealtimePcmFeeder::abort_input() { return send({RealtimePcmCommand::Abort{}}); }

}  // namespace vorel_metal::session
