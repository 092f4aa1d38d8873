/*
 * Loads one convolution's weight and bias from the checkpoint into bf16 Metal buffers. The stored
 * layout is told from the extents alone; a weight that is not already channels-last is rearranged
 * on the host before upload, and the bias follows once out_channels is known. Stride and padding
 * come from the caller and are stored as given.
 */
#include "vorel-metal/src/audio_metal/conv2d.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <optional>
#include <vector>

#include "vorel-metal/src/audio_metal/checkpoint.h"

namespace vorel_metal::audio_metal::conv2d {

using vorel_core::fail;

Result<AudioMetalConv2dWeights> AudioMetalConv2dWeights::from_checkpoint(
    const vorel_core::raw_safetensors::RawSafetensors& raw, std::string_view weight_name, std::string_view bias_name,
    std::string_view label, std::uint64_t stride, std::uint64_t padding) {
  const auto tensor = ZOV_TRY(checkpoint::raw_passthrough_tensor_from_checkpoint(raw, weight_name));
  const auto& s = tensor.shape;
  if (s.size() != 4)
    return fail(fmt::format("{}: Conv2d weight must be 4-D; got shape [{}]", label, fmt::join(s, ", ")));

  const std::uint64_t out_channels = s[0];
  std::uint64_t in_channels = 0, kernel_size = 0;
  std::optional<AudioMetalBuffer> weight;
  // [8][3][3][1] gives kernel 3 and 1 input channel here. A shape that meets both tests, such as
  // [8][3][3][3], is taken by this branch and uploaded unmoved.
  if (s[1] == s[2]) {
    // Already [out][k][k][in].
    kernel_size = s[1];
    in_channels = s[3];
    weight = ZOV_TRY(checkpoint::raw_bf16_buffer_from_checkpoint(raw, weight_name));
  } else if (s[2] == s[3]) {
    // [out][in][k][k]: moved to [out][k][k][in].
    const std::uint64_t out = s[0], in = s[1], k = s[2];
    in_channels = in;
    kernel_size = k;
    const std::vector<std::uint16_t> values = ZOV_TRY(checkpoint::raw_tensor_as_bf16_vec(tensor, label));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Each product is tested by division before it is formed, and || stops at the first failure,
    // so out * in and out * in * k are used only once they are known to fit.
    if ((in != 0 && out > kMax / in) || (k != 0 && out * in > kMax / k) || (k != 0 && out * in * k > kMax / k))
      return fail(fmt::format("{}: conv2d weight size overflow", label));
    const std::uint64_t expected = out * in * k * k;
    if (values.size() != expected)
      return fail(fmt::format("{}: conv2d weight has {} elements, expected {}", label, values.size(), expected));
    std::vector<std::uint16_t> moved(expected);
    // For in = 2 and k = 2, channel 1 at row 0, column 1 of filter 0 is read from index 5 and
    // written to index 3.
    for (std::uint64_t o = 0; o < out; ++o)
      for (std::uint64_t c = 0; c < in; ++c)
        for (std::uint64_t kh = 0; kh < k; ++kh)
          for (std::uint64_t kw = 0; kw < k; ++kw)
            moved[((o * k + kh) * k + kw) * in + c] = values[((o * in + c) * k + kh) * k + kw];
    weight = ZOV_TRY(checkpoint::upload_bf16_values(moved, label));
  } else {
    return fail(fmt::format("{}: cannot identify conv2d weight layout from shape [{}]", label, fmt::join(s, ", ")));
  }

  const std::string bias_label = fmt::format("{}.bias", label);
  auto bias = ZOV_TRY(checkpoint::raw_bf16_buffer_opt_from_checkpoint(raw, bias_name, bias_label));
  // A failed read has already returned above, so only an absent bias gets zeros, one per output
  // channel.
  if (!bias) {
    const std::vector<std::uint16_t> zeros(out_channels, 0);
    bias = ZOV_TRY(checkpoint::upload_bf16_values(zeros, fmt::format("{}.bias_zero", label)));
  }
  return AudioMetalConv2dWeights{std::move(*weight), std::move(*bias), out_channels, in_channels,
                                 kernel_size,        stride,           padding};
}

}  // namespace vorel_metal::audio_metal::conv2d
