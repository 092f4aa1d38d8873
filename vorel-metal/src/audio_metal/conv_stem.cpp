/*
 * Loads the conv stem, sizes its scratch buffers and encodes its forward pass. Loading checks that
 * the layers fit each other, so the forward pass only has to check the batch, the frame count and
 * the buffer capacities. derived_specs computes the geometry for both the workspace and the
 * forward pass, which keeps allocations and dispatches in step. Data runs from the input through
 * alternating convolution and GELU buffers, then the repacked rows, into the workspace's proj
 * buffer. Since the result is a handle to proj, another forward on the same workspace writes over
 * it.
 */
#include "vorel-metal/src/audio_metal/conv_stem.h"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vorel-metal/src/audio_metal/checkpoint.h"
#include "vorel-metal/src/debug_dump.h"

namespace vorel_metal::audio_metal::conv_stem {

using vorel_core::fail;

namespace {

constexpr const char* kLabel = "zov.audio_metal.conv_stem_forward";

// Floor division gives the output length of one axis: with kernel 3, stride 2 and padding 1, 100
// becomes 99 / 2 + 1 = 50, then 25, then 13. The arithmetic is unsigned, so in + 2 * padding must
// be at least the kernel size and the stride must not be 0.
std::uint64_t conv_extent(std::uint64_t in, const AudioMetalConv2dWeights& w) {
  return (in + 2 * w.padding - w.kernel_size) / w.stride + 1;
}

// One kernel size, stride and padding serve both axes, so height and width differ only in their
// input extents.
AudioConv2dShape conv_shape(std::uint64_t batch, std::uint64_t in_h, std::uint64_t in_w,
                            const AudioMetalConv2dWeights& w) {
  AudioConv2dShape s;
  s.batch = batch;
  s.in_h = in_h;
  s.in_w = in_w;
  s.in_c = w.in_channels;
  s.out_h = conv_extent(in_h, w);
  s.out_w = conv_extent(in_w, w);
  s.out_c = w.out_channels;
  s.kernel_h = s.kernel_w = w.kernel_size;
  s.stride_h = s.stride_w = w.stride;
  s.pad_h = s.pad_w = w.padding;
  return s;
}

// Counts elements, not bytes. The same count sizes the output and activation buffers and sets the
// length of the GELU pass.
std::uint64_t output_elems(const AudioConv2dShape& s) { return s.batch * s.out_h * s.out_w * s.out_c; }

// One dump of the product of `shape` values read from the start of `buffer` (bf16 or f32).
Result<void> dump(std::string_view name, const AudioMetalBuffer& buffer, std::initializer_list<std::uint64_t> shape,
                  bool f32 = false) {
  std::uint64_t count = 1;
  std::vector<std::uint32_t> extents;
  // The division test runs before each multiplication. A zero extent skips it and makes the count
  // 0, which then stays 0.
  for (std::uint64_t e : shape) {
    if (e != 0 && count > std::numeric_limits<std::uint64_t>::max() / e) return fail("conv stem debug dump shape overflow");
    count *= e;
  }
  // Extents are limited to the i32 range, so the narrowing to 32 bits loses nothing.
  for (std::uint64_t e : shape) {
    if (e > std::numeric_limits<std::int32_t>::max()) return fail("conv stem debug dump shape overflows i32");
    extents.push_back(static_cast<std::uint32_t>(e));
  }
  if (f32) {
    const std::vector<float> values = ZOV_TRY(buffer.as_f32_vec(count));
    debug_dump::dump_array(name, extents, values);
  } else {
    // A bf16 value takes two bytes, so the byte count needs an overflow test of its own.
    if (count > std::numeric_limits<std::uint64_t>::max() / 2) return fail("conv stem debug dump shape overflow");
    const std::vector<std::byte> bytes = ZOV_TRY(buffer.read_bytes(0, count * 2));
    debug_dump::dump_bytes(name, "BF16", extents, count, bytes);
  }
  return {};
}

}  // namespace

Result<AudioMetalConvStem> AudioMetalConvStem::from_checkpoint_with_raw(
    const model::Checkpoint& checkpoint, const vorel_core::raw_safetensors::RawSafetensors& raw) {
  const auto& audio = checkpoint.config.thinker_config.audio_config;
  // Runs before any tensor is read, so an unsupported configuration fails without uploading
  // anything.
  ZOV_TRY(checkpoint::validate_audio_tower_config(audio));
  // Stride 2 and padding 1 are fixed here for all three layers; the kernel size comes from each
  // weight's shape.
  const auto conv = [&](int i) {
    return AudioMetalConv2dWeights::from_checkpoint(raw, fmt::format("thinker.audio_tower.conv2d{}.weight", i),
                                                    fmt::format("thinker.audio_tower.conv2d{}.bias", i),
                                                    fmt::format("conv2d{}", i), 2, 1);
  };
  AudioMetalConv2dWeights conv1 = ZOV_TRY(conv(1));
  AudioMetalConv2dWeights conv2 = ZOV_TRY(conv(2));
  AudioMetalConv2dWeights conv3 = ZOV_TRY(conv(3));
  // Must come before the frequency count below, where num_mel_bins - 1 would wrap around at 0.
  if (audio.num_mel_bins == 0) return fail("num_mel_bins must be > 0");
  AudioMetalTq4Weight conv_out =
      ZOV_TRY(checkpoint::tq4_weight_from_checkpoint(checkpoint, raw, "thinker.audio_tower.conv_out.weight"));
  // The projection kernel takes a bias argument, so it is given d_model zeros.
  AudioMetalBuffer bias =
      ZOV_TRY(checkpoint::upload_bf16_values(std::vector<std::uint16_t>(audio.d_model, 0), "conv_out_bias_zero"));
  // Equals three successive halvings that round up: 128 mel bins give (127 >> 3) + 1 = 16 rows,
  // and 100 give 12 + 1 = 13, the same as 100, 50, 25, 13.
  const std::uint64_t channels = conv3.out_channels, freq = ((audio.num_mel_bins - 1) >> 3) + 1;
  // The chain: one mel plane in, each convolution reading its predecessor's channels, and conv_out
  // reading every channel of every frequency row left after the three strides.
  const AudioMetalConv2dWeights* convs[3] = {&conv1, &conv2, &conv3};
  // The loop index is zero-based while the tensor names count from 1, so the predecessor named in
  // the message for convs[i] is conv2d{i}.
  for (int i = 0; i < 3; ++i) {
    const std::string weight = fmt::format("thinker.audio_tower.conv2d{}.weight", i + 1);
    if (i == 0)
      ZOV_TRY(checkpoint::expect_tower_extent(weight, "input channels", conv1.in_channels, 1, "one mel plane"));
    else
      ZOV_TRY(checkpoint::expect_tower_extent(weight, "input channels", convs[i]->in_channels,
                                              convs[i - 1]->out_channels,
                                              fmt::format("output channels of conv2d{}", i)));
    // A bias read from the checkpoint has not been compared with its weight until now; a zero bias
    // made by the loader has the right length by construction.
    ZOV_TRY(checkpoint::expect_bf16_values(convs[i]->bias, fmt::format("thinker.audio_tower.conv2d{}.bias", i + 1),
                                           convs[i]->out_channels, fmt::format("output channels of conv2d{}", i + 1)));
  }
  // A repacked row holds every channel of every remaining mel row, so 16 rows of 32 channels would
  // need a projection input width of 512.
  ZOV_TRY(checkpoint::expect_tq4_shape(conv_out, "thinker.audio_tower.conv_out.weight", audio.d_model, "d_model",
                                       channels * freq, "conv channels x frequency rows after the convolutions"));
  // The pointers in convs refer to the locals moved here and must not be used afterwards.
  return AudioMetalConvStem{std::move(conv1), std::move(conv2), std::move(conv3), std::move(conv_out), std::move(bias),
                            audio.num_mel_bins, channels, freq, audio.d_model};
}

Result<std::array<AudioConv2dShape, 3>> AudioMetalConvStem::derived_specs(std::uint64_t batch,
                                                                          std::uint64_t frames) const {
  // Mel bins are the height and frames the width. Each layer's output extents become the next
  // layer's input extents.
  const AudioConv2dShape s1 = conv_shape(batch, num_mel_bins, frames, conv1);
  const AudioConv2dShape s2 = conv_shape(batch, s1.out_h, s1.out_w, conv2);
  const AudioConv2dShape s3 = conv_shape(batch, s2.out_h, s2.out_w, conv3);
  // freq_after_conv was computed on the assumption of halving layers, while out_h uses the loaded
  // kernels. A kernel of 5 would take 128 rows to 63, 31 and 15 instead of 16 and be stopped here,
  // before a row width that does not match conv_out is used.
  if (s3.out_h != freq_after_conv)
    return fail(fmt::format("audio metal conv stem: conv3 out_h {} != freq_after_conv {}", s3.out_h, freq_after_conv));
  return std::array<AudioConv2dShape, 3>{s1, s2, s3};
}

// Follows the time axis only and equals specs[2].out_w of derived_specs for the same frame count.
// A single frame stays 1 through all three layers.
std::uint64_t AudioMetalConvStem::forward_output_shape(std::uint64_t frames) const {
  return conv_extent(conv_extent(conv_extent(frames, conv1), conv2), conv3);
}

Result<AudioMetalConvStemWorkspace> AudioMetalConvStemWorkspace::create(const AudioMetalConvStem& stem,
                                                                        std::uint64_t batch_capacity,
                                                                        std::uint64_t frame_capacity) {
  // The batch and frame limits here match those of forward_with_workspace, so a workspace that can
  // be created is large enough for at least one valid call.
  if (batch_capacity == 0) return fail("audio metal conv stem workspace batch capacity must be > 0");
  if (frame_capacity < stem.conv1.kernel_size)
    return fail(fmt::format("audio metal conv stem workspace input capacity {} shorter than conv kernel {}",
                            frame_capacity, stem.conv1.kernel_size));
  const auto specs = ZOV_TRY(stem.derived_specs(batch_capacity, frame_capacity));
  const auto bf16 = [](std::uint64_t n, const char* label) { return buffers::allocate_bf16_buffer(n, label); };
  // One row per output frame of each chunk: 4 chunks of 100 frames give 4 * 13 = 52 rows.
  const std::uint64_t rows = batch_capacity * specs[2].out_w;
  AudioMetalBuffer c1o = ZOV_TRY(bf16(output_elems(specs[0]), "audio_metal.convstem.conv1_out"));
  AudioMetalBuffer c1a = ZOV_TRY(bf16(output_elems(specs[0]), "audio_metal.convstem.conv1_act"));
  AudioMetalBuffer c2o = ZOV_TRY(bf16(output_elems(specs[1]), "audio_metal.convstem.conv2_out"));
  AudioMetalBuffer c2a = ZOV_TRY(bf16(output_elems(specs[1]), "audio_metal.convstem.conv2_act"));
  AudioMetalBuffer c3o = ZOV_TRY(bf16(output_elems(specs[2]), "audio_metal.convstem.conv3_out"));
  AudioMetalBuffer c3a = ZOV_TRY(bf16(output_elems(specs[2]), "audio_metal.convstem.conv3_act"));
  // Holds as many values as conv3_act, because derived_specs has made sure that conv3's out_h
  // equals freq_after_conv. Only their order differs.
  AudioMetalBuffer rep =
      ZOV_TRY(bf16(rows * stem.conv_channels * stem.freq_after_conv, "audio_metal.convstem.repacked"));
  AudioMetalBuffer proj = ZOV_TRY(bf16(rows * stem.d_model, "audio_metal.convstem.proj"));
  // The projection uses an f32 intermediate of the same shape as its bf16 result, so it has a
  // separate buffer.
  AudioMetalBuffer mm = ZOV_TRY(buffers::allocate_f32_buffer(rows * stem.d_model, "audio_metal.convstem.proj_mm_f32"));
  return AudioMetalConvStemWorkspace{std::move(c1o), std::move(c1a), std::move(c2o), std::move(c2a), std::move(c3o),
                                     std::move(c3a), std::move(rep), std::move(proj), std::move(mm),
                                     batch_capacity, frame_capacity};
}

Result<AudioMetalBuffer> AudioMetalConvStem::forward_with_workspace(const AudioMetalBuffer& input, std::uint64_t batch,
                                                                    std::uint64_t frames,
                                                                    const AudioMetalConvStemWorkspace& ws) const {
  if (batch == 0) return fail("audio metal conv stem: batch must be > 0");
  if (frames < conv1.kernel_size)
    return fail(fmt::format("audio metal conv stem: input_time_len {} shorter than conv kernel {}", frames,
                            conv1.kernel_size));
  // A smaller batch or a shorter input than the capacity is fine, since the buffer sizes never
  // shrink as batch or frames grow.
  if (ws.batch_capacity < batch)
    return fail(fmt::format("audio metal conv stem workspace batch capacity {} is smaller than requested {}",
                            ws.batch_capacity, batch));
  if (ws.input_capacity < frames)
    return fail(fmt::format("audio metal conv stem workspace input capacity {} is smaller than requested {}",
                            ws.input_capacity, frames));
  // Size in bytes, two for each bf16 value. The input may be longer; only this leading part is
  // described by the shapes.
  const std::uint64_t needed = batch * frames * num_mel_bins * conv1.in_channels * 2;
  if (input.len() < needed)
    return fail(fmt::format("audio metal conv stem: input buffer has {} bytes, expected >= {}", input.len(), needed));

  buffers::AudioMetalRuntime& runtime = *ZOV_TRY(buffers::runtime());
  const auto specs = ZOV_TRY(derived_specs(batch, frames));
  const std::uint64_t rows = batch * specs[2].out_w;

  auto cb = ZOV_TRY(runtime.new_command_buffer(kLabel));
  auto encoder = cb->compute_command_encoder();
  if (!encoder) return fail("failed to create audio metal compute encoder");
  encoder->set_label(kLabel);
  // The input of each layer after the first is the activation of the layer before it. Every stage
  // writes a buffer of its own, which is why the dumps below can still read all of them after the
  // pass.
  const AudioMetalConv2dWeights* convs[3] = {&conv1, &conv2, &conv3};
  const AudioMetalBuffer* ins[3] = {&input, &ws.conv1_act, &ws.conv2_act};
  const AudioMetalBuffer* outs[3] = {&ws.conv1_out, &ws.conv2_out, &ws.conv3_out};
  const AudioMetalBuffer* acts[3] = {&ws.conv1_act, &ws.conv2_act, &ws.conv3_act};
  for (int i = 0; i < 3; ++i) {
    ZOV_TRY(kernels::encode_conv2d_bias(runtime, *encoder, *ins[i], convs[i]->weight, convs[i]->bias, *outs[i],
                                        specs[i]));
    ZOV_TRY(kernels::encode_gelu(runtime, *encoder, *outs[i], *acts[i], output_elems(specs[i])));
  }
  // Turns [batch][mel row][frame][channel] into one row per chunk and frame, the form the
  // projection multiplies.
  ZOV_TRY(kernels::encode_conv_feature_repack(runtime, *encoder, ws.conv3_act, ws.repacked, batch, specs[2].out_h,
                                              specs[2].out_w, conv_channels));
  ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(runtime, *encoder, ws.repacked, conv_out, conv_out_bias,
                                                ws.proj_mm_f32, ws.proj, rows, d_model));
  // Metal requires encoding to end before the command buffer is committed.
  encoder->end_encoding();

  // The normal path hands over the command buffer and returns the handle without waiting in this
  // function.
  if (!debug_dump::label()) {
    ZOV_TRY(buffers::submit_audio_command_buffer(std::move(cb), false));
    return ws.proj;
  }
  // Dumps read the buffers from the host, so the GPU work has to be finished, and free of errors,
  // first.
  cb->commit();
  cb->wait_until_completed();
  if (auto error = cb->error())
    return fail(fmt::format("Metal command buffer {} failed: {}", cb->label(), error->description));
  static constexpr const char* kNames[3] = {"conv1", "conv2", "conv3"};
  for (int i = 0; i < 3; ++i) {
    const AudioConv2dShape& s = specs[i];
    const std::string prefix = fmt::format("audio_conv_stem.{}", kNames[i]);
    ZOV_TRY(dump(prefix + ".input", *ins[i], {s.batch, s.in_h, s.in_w, s.in_c}));
    ZOV_TRY(dump(prefix + ".weight", convs[i]->weight,
                 {convs[i]->out_channels, convs[i]->kernel_size, convs[i]->kernel_size, convs[i]->in_channels}));
    ZOV_TRY(dump(prefix + ".bias", convs[i]->bias, {convs[i]->out_channels}));
    ZOV_TRY(dump(prefix + ".output", *outs[i], {s.batch, s.out_h, s.out_w, s.out_c}));
    ZOV_TRY(dump(prefix + ".gelu_output", *acts[i], {s.batch, s.out_h, s.out_w, s.out_c}));
  }
  // Gives mel rows and channels as one extent, because the repack has merged them into a single
  // row.
  ZOV_TRY(dump("audio_conv_stem.repacked", ws.repacked, {rows, conv_channels * freq_after_conv}));
  ZOV_TRY(dump("audio_conv_stem.conv_out.mm_out", ws.proj_mm_f32, {rows, d_model}, true));
  ZOV_TRY(dump("audio_conv_stem.conv_out.output", ws.proj, {rows, d_model}));
  return ws.proj;
}

}  // namespace vorel_metal::audio_metal::conv_stem
