// The f64 references of the tiny audio tower's conv stem and output head (32 mel bins, 8 conv
// channels, d_model 64, a one-block conv_out; head to 96 columns), with their weights: the stem's
// read through RawSafetensors from a fixture (the tower's own load path), the head's built in memory.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/audio_metal/head.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/tests/audio_layer_reference.h"
#include "vorel-metal/tests/tq_reference.h"
#include "vorel-metal/tests/weights_support.h"

namespace vorel_metal::audio_metal::test {

using vorel_core::model::config::TurboQuantIndex;
using vorel_core::raw_safetensors::RawSafetensors;
using zov_bundle_writer::TempDir;
using zov_bundle_writer::TensorSpec;
using zov_safetensors::Dtype;

// Each convolution halves the mel axis, rounding up, so 32 bins become 16, 8 and then kFreq = 4.
// kCh * kFreq = 32 is the input width of conv_out and fills exactly one 32-value block; changing
// kMel or kCh breaks both relations.
constexpr std::size_t kMel = 32, kCh = 8, kFreq = 4, kDModel = 64;

// The exact erf form of GELU, not the tanh approximation.
inline double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// Copies the floats in host byte order, four bytes each.
inline std::vector<std::uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// One convolution's weights as the f64 reference reads them: w[o][c][kh][kw] and the bias.
struct RefConv {
  std::size_t out, in;
  std::vector<float> w, bias;
};

// Member order matters: raw is initialised from tensors(), which reads convs and conv_out, and the
// file goes into dir, so these four must be declared in this sequence.
struct StemFixture {
  TempDir dir;
  RefConv convs[3];
  model::tq_reference::HostWeight conv_out;
  std::vector<double> conv_out_dense;  // [d_model][32], out of the rotated domain
  RawSafetensors raw;
  model::Checkpoint checkpoint;

  // The 9 is the flattened 3x3 kernel. A convolution without a bias gets zeros here, so
  // reference() can add c.bias[o] without a special case.
  static RefConv conv(std::size_t out, std::size_t in, bool bias, std::uint32_t seed) {
    RefConv c{out, in, bf16_values(out * in * 9, seed, 0.3f), bias ? bf16_values(out, seed + 50, 0.2f)
                                                                    : std::vector<float>(out, 0.0f)};
    return c;
  }
  // Quantizes seeded noise into 64 rows of one block. The reference later reads the decoded
  // values, not this noise, so quantization error does not count as a mismatch.
  static model::tq_reference::HostWeight weight() {
    std::vector<float> values(kDModel * 32);
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    for (float& v : values) v = normal(rng);
    return model::tq_reference::quantize_weight(tq::TurboQuantWeightFormat::Tq4_1s, values, kDModel, 1);
  }
  std::vector<TensorSpec> tensors() const {
    // conv2d1 and conv2d2 stored [out][in][k][k]; conv2d3 stored [out][k][k][in]; conv2d2 has no bias.
    std::vector<float> w3(convs[2].w.size());
    // Moves the input channel behind the kernel position k = kh * 3 + kw. For o = 1, c = 2, k = 4
    // the value at (1 * 8 + 2) * 9 + 4 = 94 lands at (1 * 9 + 4) * 8 + 2 = 106.
    for (std::size_t o = 0; o < kCh; ++o)
      for (std::size_t c = 0; c < kCh; ++c)
        for (std::size_t k = 0; k < 9; ++k) w3[(o * 9 + k) * kCh + c] = convs[2].w[(o * kCh + c) * 9 + k];
    return {{"thinker.audio_tower.conv2d1.weight", Dtype::F32, {kCh, 1, 3, 3}, f32_bytes(convs[0].w)},
            {"thinker.audio_tower.conv2d1.bias", Dtype::F32, {kCh}, f32_bytes(convs[0].bias)},
            {"audio_tower.conv2d2.weight", Dtype::F32, {kCh, kCh, 3, 3}, f32_bytes(convs[1].w)},
            {"thinker.audio_tower.conv2d3.weight", Dtype::F32, {kCh, 3, 3, kCh}, f32_bytes(w3)},
            {"thinker.audio_tower.conv2d3.bias", Dtype::F32, {kCh}, f32_bytes(convs[2].bias)},
            {"conv_out.blocks", Dtype::U8, {kDModel, 20}, conv_out.packed}};
  }
  StemFixture()
      : convs{conv(kCh, 1, true, 1), conv(kCh, kCh, false, 2), conv(kCh, kCh, true, 3)},
        conv_out(weight()),
        raw(model::test::raw_of(dir, tensors())) {
    // The packed blocks decode to rotated values, so each row is rotated back once here and
    // reference() can use a plain dot product.
    for (std::size_t r = 0; r < kDModel; ++r) {
      double y[32];
      for (int i = 0; i < 32; ++i) y[i] = conv_out.at(r, i);
      const std::vector<double> x = model::tq_reference::rotate_f64(y, true);
      conv_out_dense.insert(conv_out_dense.end(), x.begin(), x.end());
    }
    // Ties the logical weight name to the tensor that holds its blocks: a 64 x 32 weight stored at
    // 20 bytes a row. The map is optional and must be emplaced before it is dereferenced.
    TurboQuantIndex index;
    index.quantized_weight_tensors.emplace();
    (*index.quantized_weight_tensors)["thinker.audio_tower.conv_out.weight"] =
        model::test::entry_of({kDModel, 32}, "tq4_1s", 20, "conv_out.blocks");
    checkpoint.turboquant_index = std::move(index);
    auto& audio = checkpoint.config.thinker_config.audio_config;
    audio.num_mel_bins = kMel;
    audio.d_model = kDModel;
    audio.encoder_attention_heads = 2;
    audio.n_window = 50;
    audio.n_window_infer = 800;
    audio.max_source_positions = 1500;
  }

  // [batch * tokens][d_model] from mel-major input [batch][mel][frames].
  std::vector<double> reference(const std::vector<float>& input, std::size_t batch, std::size_t frames) const {
    // With a single input channel, [batch][mel][frames] already has the channel-last layout the
    // loop below indexes.
    std::vector<double> x(input.begin(), input.end());
    std::size_t h = kMel, w = frames, c_in = 1;
    for (const RefConv& c : convs) {
      // Kernel 3, stride 2, padding 1: 5 frames give 3, then 2, then 1. frames must be at least 1,
      // because the unsigned w - 1 wraps at 0.
      const std::size_t oh = (h - 1) / 2 + 1, ow = (w - 1) / 2 + 1;
      std::vector<double> y(batch * oh * ow * c.out);
      for (std::size_t n = 0; n < batch; ++n)
        for (std::size_t i = 0; i < oh; ++i)
          for (std::size_t j = 0; j < ow; ++j)
            for (std::size_t o = 0; o < c.out; ++o) {
              double acc = c.bias[o];
              for (std::size_t kh = 0; kh < 3; ++kh)
                for (std::size_t kw = 0; kw < 3; ++kw) {
                  // The subtraction is done in signed arithmetic so that i = 0, kh = 0 gives -1, a
                  // padding position that is skipped and adds nothing.
                  const long ih = long(i * 2 + kh) - 1, iw = long(j * 2 + kw) - 1;
                  if (ih < 0 || iw < 0 || ih >= long(h) || iw >= long(w)) continue;
                  for (std::size_t ci = 0; ci < c_in; ++ci)
                    acc += double(c.w[((o * c.in + ci) * 3 + kh) * 3 + kw]) *
                           x[((n * h + std::size_t(ih)) * w + std::size_t(iw)) * c_in + ci];
                }
              // bf is applied to the sum and again after GELU, so the next convolution reads
              // values that have passed through both steps.
              y[((n * oh + i) * ow + j) * c.out + o] = bf(gelu(bf(acc)));
            }
      x = std::move(y);
      h = oh;
      w = ow;
      c_in = c.out;
    }
    // Here w is the token count. The flattened feature index is channel-major, c * 4 + f (channel
    // 2, frequency 3 is 11), although x stores frequency before time and channel. The sum has no
    // bias and is not passed through bf.
    std::vector<double> out(batch * w * kDModel);
    for (std::size_t n = 0; n < batch; ++n)
      for (std::size_t t = 0; t < w; ++t)
        for (std::size_t d = 0; d < kDModel; ++d) {
          double acc = 0;
          for (std::size_t c = 0; c < kCh; ++c)
            for (std::size_t f = 0; f < kFreq; ++f)
              acc += conv_out_dense[d * 32 + c * kFreq + f] * x[((n * kFreq + f) * w + t) * kCh + c];
          out[(n * w + t) * kDModel + d] = acc;
        }
    return out;
  }
};

constexpr std::size_t kHeadOut = 96;

// The output head: post LayerNorm, proj1 (d_model -> d_model), GELU, proj2 (d_model -> kHeadOut).
struct HeadFixture {
  // The seeds 301 to 306 differ, so swapped weights or biases would show in the result.
  Vec ln_w = vec(kD, 301, 1.0f, 0.1f), ln_b = vec(kD, 302, 0.0f, 0.1f);
  Proj proj1 = proj(kD, kD, 303), proj2 = proj(kHeadOut, kD, 304);
  Vec proj1_b = vec(kD, 305, 0, 0.1f), proj2_b = vec(kHeadOut, 306, 0, 0.1f);

  // Hands out the GPU side of the same members head_reference() reads, so both compute with one
  // set of weights.
  std::shared_ptr<head::AudioMetalOutputHeadWeights> head_weights() const {
    return std::make_shared<head::AudioMetalOutputHeadWeights>(head::AudioMetalOutputHeadWeights{
        ln_w.gpu, ln_b.gpu, proj1.gpu, proj1_b.gpu, proj2.gpu, proj2_b.gpu, kD, kHeadOut, 1e-5f});
  }
  // bf follows GELU before proj2 reads the values; the result of proj2 is returned as linear()
  // gives it.
  std::vector<double> head_reference(const std::vector<double>& x) const {
    auto h = LayerFixture::linear(LayerFixture::layer_norm(x, ln_w, ln_b), proj1, proj1_b);
    for (double& e : h) e = bf(gelu(e));
    return LayerFixture::linear(h, proj2, proj2_b);
  }
};

}  // namespace vorel_metal::audio_metal::test
