// Row projection, row decode, rotation and argmax kernels of the text kernel library, run on the
// device layer in both builds. References: f64 sums over weights decoded here from the CPU
// codec's bytes (bit layout read directly, not through the kernel helpers) and activations
// rotated in f64.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"
#include "zov_kernels/tq1s_library.h"

namespace vorel_metal::model::metal {
namespace {

namespace pm = platform::metal;
namespace tq = vorel_core::text::turboquant;
using Format = tq::TurboQuantWeightFormat;
using tq_reference::rotate_f64;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Format format_of(int digit) {
  switch (digit) {
    case 3: return Format::Tq3_1s;
    case 4: return Format::Tq4_1s;
    case 6: return Format::Tq6_1s;
    default: return Format::Tq8_1s;
  }
}

// ---- device set-up ----

struct Gpu {
  std::shared_ptr<pm::Device> device = pm::create_system_default_device();
  std::shared_ptr<pm::Library> det = device->new_library(zov_kernels_tq1s_det::library_bytes());
  std::shared_ptr<pm::Library> fast = device->new_library(zov_kernels_tq1s_fast::library_bytes());
  std::shared_ptr<pm::CommandQueue> queue = device->new_command_queue();
  std::map<std::pair<std::string, bool>, std::shared_ptr<pm::ComputePipelineState>> pipelines;

  std::shared_ptr<pm::ComputePipelineState> pipeline(const std::string& name, bool use_fast) {
    auto& p = pipelines[{name, use_fast}];
    if (!p) {
      auto fn = (use_fast ? fast : det)->new_function(name);
      if (!fn) ADD_FAILURE() << "no kernel " << name;
      if (fn) p = device->new_compute_pipeline_state(fn);
    }
    return p;
  }
  template <class T>
  std::shared_ptr<pm::Buffer> buffer_of(const std::vector<T>& v) {
    if (v.empty()) return device->new_buffer(sizeof(T));
    return device->new_buffer(v.data(), v.size() * sizeof(T));
  }
  template <class T>
  std::shared_ptr<pm::Buffer> record(const T& r) {
    return device->new_buffer(&r, sizeof r);
  }
  std::shared_ptr<pm::Buffer> filled(size_t count, float value) {
    return buffer_of(std::vector<float>(count, value));
  }

  // One dispatch of (1, gy, gz) threadgroups, committed and waited for.
  void run(const std::string& name, bool use_fast, const std::vector<std::shared_ptr<pm::Buffer>>& bindings,
           uint64_t gy, uint64_t gz, uint64_t threads, uint64_t gx = 1) {
    auto pipe = pipeline(name, use_fast);
    ASSERT_NE(pipe, nullptr);
    auto cb = queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipe);
    for (size_t i = 0; i < bindings.size(); ++i) enc->set_buffer(bindings[i], 0, static_cast<uint32_t>(i));
    enc->dispatch_threadgroups({gx, gy, gz}, {threads, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), pm::CommandBufferStatus::kCompleted) << name << ": " << cb->error()->description;
  }
};

Gpu& gpu() {
  static Gpu g;
  return g;
}

template <class T>
std::vector<T> read(const std::shared_ptr<pm::Buffer>& b, size_t count) {
  std::vector<T> out(count);
  std::memcpy(out.data(), b->contents(), count * sizeof(T));
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- references ----

// A weight quantised by the CPU codec (tq_reference.h) with its GPU buffers.
struct Weight : tq_reference::HostWeight {
  std::shared_ptr<pm::Buffer> scales_buf, qs_buf, packed_buf;
};

Weight make_weight(Format format, const std::vector<float>& values, uint32_t rows, uint32_t blocks_per_row) {
  tq_reference::HostWeight h = tq_reference::quantize_weight(format, values, rows, blocks_per_row);
  auto scales = gpu().buffer_of(h.scales), qs = gpu().buffer_of(h.qs), packed = gpu().buffer_of(h.packed);
  return Weight{std::move(h), std::move(scales), std::move(qs), std::move(packed)};
}

std::vector<float> random_values(std::mt19937_64& rng, size_t n, float spread = 1.0f) {
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(n);
  for (float& e : v) e = normal(rng);
  return v;
}

Weight random_weight(std::mt19937_64& rng, Format format, uint32_t rows, uint32_t blocks_per_row) {
  auto values = random_values(rng, size_t{rows} * blocks_per_row * 32);
  // Rows of very different magnitudes, and an all-zero half block.
  for (uint32_t r = 0; r < rows; r += 3)
    for (size_t k = 0; k < size_t{blocks_per_row} * 32; ++k) values[r * blocks_per_row * 32 + k] *= 40.0f;
  std::fill_n(values.begin() + 16, 16, 0.0f);
  return make_weight(format, values, rows, blocks_per_row);
}

// Activation rows rotated block by block by the CPU codec's rotation.
std::vector<float> rotated(const std::vector<float>& x) {
  auto r = x;
  for (size_t b = 0; b < r.size(); b += 32) tq::tq_rht_forward(r.data() + b);
  return r;
}

// f64 reference out[t][r] = sum_k W[start + r][k] * rot(x[t])[k], with sum |w x| for the bound.
struct Reference {
  std::vector<double> value, magnitude;
};
Reference project_reference(const Weight& w, const std::vector<float>& x, uint32_t batch, uint32_t start,
                            uint32_t out_rows) {
  const size_t width = size_t{w.blocks_per_row} * 32;
  std::vector<double> xr(batch * width);
  for (size_t b = 0; b < batch * width; b += 32) {
    const auto block = rotate_f64(x.data() + b, false);
    std::copy(block.begin(), block.end(), xr.begin() + b);
  }
  Reference ref;
  for (uint32_t t = 0; t < batch; ++t)
    for (uint32_t r = 0; r < out_rows; ++r) {
      double s = 0, m = 0;
      for (size_t k = 0; k < width; ++k) {
        s += w.at(start + r, k) * xr[t * width + k];
        m += std::fabs(w.at(start + r, k) * xr[t * width + k]);
      }
      ref.value.push_back(s);
      ref.magnitude.push_back(m);
    }
  return ref;
}

// Tolerance of a kernel against the f64 reference, as a fraction of sum |w x|: 2e-6, except the fast
// build's one-row TQ6 kernels, which take 16-bit integer centroids and activations: 1e-4.
double tolerance_of(const std::string& kernel, bool fast) {
  const bool integer = kernel.starts_with("tq6_1s_matvec_prerot") || kernel.starts_with("tq6_1s_matvec2_prerot") ||
                       kernel.starts_with("tq6_1s_matmul_prerot_tile_wide") || kernel.starts_with("tq6_1s_matmul2_prerot_tile_wide");
  return fast && integer ? 1e-4 : 2e-6;
}

void expect_near_reference(const std::vector<float>& got, const Reference& ref, const std::string& what,
                           double fraction = 2e-6) {
  ASSERT_EQ(got.size(), ref.value.size()) << what;
  int bad = 0;
  for (size_t i = 0; i < got.size() && bad < 5; ++i) {
    const double tol = fraction * ref.magnitude[i] + 1e-30;
    if (!(std::fabs(got[i] - ref.value[i]) <= tol)) {
      ADD_FAILURE() << what << " element " << i << ": got " << got[i] << " want " << ref.value[i] << " tol " << tol;
      ++bad;
    }
  }
}

// ---- rotation and row decode ----

TEST(ProjectionKernels, RotateHiddenMatchesF64AndCpuRotationInPlace) {
  std::mt19937_64 rng(1);
  const uint32_t batch = 3, blocks = 5;
  const auto x = random_values(rng, size_t{batch} * blocks * 32, 3.0f);
  const Tq1sRotateHiddenParams p{blocks};
  const auto cpu = rotated(x);
  for (bool fast : {false, true}) {
    auto in = gpu().buffer_of(x), out = gpu().filled(x.size(), kNaN);
    gpu().run("tq1s_rotate_hidden", fast, {in, gpu().record(p), out}, blocks, batch, 32);
    const auto got = read<float>(out, x.size());
    EXPECT_TRUE(same_bits(got, cpu)) << "fast=" << fast;
    for (size_t b = 0; b < x.size(); b += 32) {
      const auto ref = rotate_f64(x.data() + b, false);
      for (size_t j = 0; j < 32; ++j) EXPECT_NEAR(got[b + j], ref[j], 1e-6 * (1 + std::fabs(ref[j])));
    }
    gpu().run("tq1s_rotate_hidden", fast, {in, gpu().record(p), in}, blocks, batch, 32);
    EXPECT_TRUE(same_bits(read<float>(in, x.size()), cpu)) << "in place, fast=" << fast;
  }
}

TEST(ProjectionKernels, RowDecodersReturnUnrotatedRows) {
  std::mt19937_64 rng(2);
  const uint32_t rows = 9, blocks = 3;
  const std::vector<int32_t> ids = {5, 0, 5, 8, 3};
  for (int digit : {3, 4, 6, 8}) {
    const Weight w = random_weight(rng, format_of(digit), rows, blocks);
    std::vector<std::string> kernels = {fmt::format("tq{}_1s_rows", digit)};
    if (digit == 4) kernels.push_back("tq4_1s_rows_packed");
    for (const auto& name : kernels)
      for (bool fast : {false, true}) {
        const bool packed = name.ends_with("packed");
        const size_t count = ids.size() * blocks * 32;
        auto out = gpu().filled(count + 32, kNaN);
        const Tq1sRowsParams p{blocks, w.qbytes()};
        if (packed) {
          gpu().run(name, fast, {gpu().buffer_of(ids), w.packed_buf, gpu().record(p), out}, ids.size() * blocks, 1, 32);
        } else {
          gpu().run(name, fast, {gpu().buffer_of(ids), w.scales_buf, w.qs_buf, gpu().record(p), out},
                    ids.size() * blocks, 1, 32);
        }
        const auto got = read<float>(out, count + 32);
        for (size_t s = 0; s < ids.size(); ++s)
          for (uint32_t b = 0; b < blocks; ++b) {
            float block[32];
            for (int j = 0; j < 32; ++j) block[j] = static_cast<float>(w.at(ids[s], b * 32 + j));
            const auto ref = rotate_f64(block, true);
            double scale = 0;
            for (double v : ref) scale = std::max(scale, std::fabs(v));
            for (int j = 0; j < 32; ++j)
              ASSERT_NEAR(got[(s * blocks + b) * 32 + j], ref[j], 1e-6 * scale + 1e-30) << name << " slot " << s;
          }
        for (size_t i = count; i < count + 32; ++i) EXPECT_TRUE(std::isnan(got[i])) << name << " wrote past the rows";
        // Rotating a decoded row gives back the stored rotated-domain values.
        auto rot = gpu().filled(count, 0.0f);
        gpu().run("tq1s_rotate_hidden", fast, {out, gpu().record(Tq1sRotateHiddenParams{blocks}), rot}, blocks,
                  ids.size(), 32);
        const auto back = read<float>(rot, count);
        for (size_t s = 0; s < ids.size(); ++s)
          for (uint32_t k = 0; k < blocks * 32; ++k)
            ASSERT_NEAR(back[s * blocks * 32 + k], w.at(ids[s], k), 1e-5 * (1 + std::fabs(w.at(ids[s], k))));
      }
  }
}

// ---- projections ----

struct ProjectionCase {
  int digit;
  uint32_t batch, out_rows, start_row, blocks_per_row;
};

// Runs every row and tile kernel that applies to a case in one build; returns outputs by kernel
// name ("name" or "name#1" for the second output of a paired kernel).
std::map<std::string, std::vector<float>> run_projection_kernels(const ProjectionCase& c, const Weight& w0,
                                                                 const Weight& w1, const std::vector<float>& x,
                                                                 bool fast) {
  auto& g = gpu();
  const size_t n = size_t{c.batch} * c.out_rows;
  const Tq1sProjectParams p{c.blocks_per_row, w0.qbytes(), c.start_row, c.out_rows};
  auto params = g.record(p);
  auto xr = g.buffer_of(rotated(x)), xu = g.buffer_of(x);
  std::map<std::string, std::vector<float>> got;
  // Outputs are one element longer and start as NaN, so writes past the end show.
  auto single = [&](const std::string& name, const std::shared_ptr<pm::Buffer>& in, uint64_t gy, uint64_t gz,
                    uint64_t threads) {
    auto out = g.filled(n + 1, kNaN);
    g.run(name, fast, {in, w0.scales_buf, w0.qs_buf, params, out}, gy, gz, threads);
    got[name] = read<float>(out, n + 1);
  };
  auto pair = [&](const std::string& name, const std::shared_ptr<pm::Buffer>& in, uint64_t gy, uint64_t gz,
                  uint64_t threads) {
    auto out0 = g.filled(n + 1, kNaN), out1 = g.filled(n + 1, kNaN);
    g.run(name, fast, {in, w0.scales_buf, w0.qs_buf, w1.scales_buf, w1.qs_buf, params, out0, out1}, gy, gz, threads);
    got[name] = read<float>(out0, n + 1);
    got[name + "#1"] = read<float>(out1, n + 1);
  };
  const int d = c.digit;
  const bool has_pair_unrotated = d != 6, has_tile2 = d != 6;
  if (c.batch == 1) {
    single(fmt::format("tq{}_1s_matvec_prerot", d), xr, c.out_rows, 1, 32);
    single(fmt::format("tq{}_1s_matvec", d), xu, c.out_rows, 1, 32);
    pair(fmt::format("tq{}_1s_matvec2_prerot", d), xr, c.out_rows, 1, 32);
    if (has_pair_unrotated) pair(fmt::format("tq{}_1s_matvec2", d), xu, c.out_rows, 1, 32);
    if (d == 4) {
      auto out = g.filled(n + 1, kNaN);
      g.run("tq4_1s_matvec_prerot_packed", fast, {xr, w0.packed_buf, params, out}, c.out_rows, 1, 32);
      got["tq4_1s_matvec_prerot_packed"] = read<float>(out, n + 1);
    }
  }
  single(fmt::format("tq{}_1s_matmul_prerot", d), xr, n, 1, 32);
  single(fmt::format("tq{}_1s_matmul", d), xu, n, 1, 32);
  pair(fmt::format("tq{}_1s_matmul2_prerot", d), xr, n, 1, 32);
  if (has_pair_unrotated) pair(fmt::format("tq{}_1s_matmul2", d), xu, n, 1, 32);
  if (has_tile2 && c.out_rows % 2 == 0) {
    single(fmt::format("tq{}_1s_matmul_prerot_tile2", d), xr, c.out_rows / 2, c.batch, 32);
    pair(fmt::format("tq{}_1s_matmul2_prerot_tile2", d), xr, c.out_rows / 2, c.batch, 32);
  }
  if (c.out_rows % 8 == 0) {
    single(fmt::format("tq{}_1s_matmul_prerot_tile_wide", d), xr, c.out_rows / 8, c.batch, 128);
    pair(fmt::format("tq{}_1s_matmul2_prerot_tile_wide", d), xr, c.out_rows / 8, c.batch, 128);
  }
  return got;
}

// Every format, the listed row counts, odd and even widths and windows that start inside the
// weight; the weights carry rows past the window on both sides.
std::vector<ProjectionCase> projection_cases() {
  std::vector<ProjectionCase> cases;
  const uint32_t batches[] = {1, 2, 7, 16, 17, 64, 65};
  const uint32_t widths[] = {16, 13, 24, 6, 40, 17, 8};
  const uint32_t starts[] = {0, 3, 8, 1, 5, 2, 9};
  int i = 0;
  for (int digit : {3, 4, 6, 8})
    for (uint32_t b = 0; b < 7; ++b, ++i)
      cases.push_back({digit, batches[b], widths[(b + digit) % 7], starts[(b + 2 * digit) % 7], 1u + (i % 4)});
  // One long row (the decoder's hidden width) per format.
  for (int digit : {3, 4, 6, 8}) cases.push_back({digit, 1, 16, 4, 32});
  return cases;
}

TEST(ProjectionKernels, EveryKernelMatchesF64ReferenceAndDeterministicIdentities) {
  std::mt19937_64 rng(3);
  for (const ProjectionCase& c : projection_cases()) {
    SCOPED_TRACE(fmt::format("tq{} batch {} out_rows {} start_row {} blocks {}", c.digit, c.batch, c.out_rows,
                             c.start_row, c.blocks_per_row));
    const uint32_t rows = c.start_row + c.out_rows + 2;
    const Weight w0 = random_weight(rng, format_of(c.digit), rows, c.blocks_per_row);
    const Weight w1 = random_weight(rng, format_of(c.digit), rows, c.blocks_per_row);
    const auto x = random_values(rng, size_t{c.batch} * c.blocks_per_row * 32, 2.0f);
    const Reference ref0 = project_reference(w0, x, c.batch, c.start_row, c.out_rows);
    const Reference ref1 = project_reference(w1, x, c.batch, c.start_row, c.out_rows);
    const size_t n = ref0.value.size();
    for (bool fast : {false, true}) {
      auto got = run_projection_kernels(c, w0, w1, x, fast);
      for (auto& [name, out] : got) {
        EXPECT_TRUE(std::isnan(out[n])) << name << " wrote past its output";
        out.resize(n);
        expect_near_reference(out, name.ends_with("#1") ? ref1 : ref0, fmt::format("{} fast={}", name, fast),
                              tolerance_of(name, fast));
      }
      if (fast) continue;
      // Deterministic build: every form gives the matmul's bits, pairs give the singles' bits.
      const std::string matmul = fmt::format("tq{}_1s_matmul_prerot", c.digit);
      const std::string matmul2 = fmt::format("tq{}_1s_matmul2_prerot", c.digit);
      for (const auto& [name, out] : got)
        EXPECT_TRUE(same_bits(out, got[name.ends_with("#1") ? matmul2 + "#1" : matmul])) << name;
      // The second weight alone through the single kernel equals the paired second output.
      const ProjectionCase swapped = c;
      const auto second = run_projection_kernels(swapped, w1, w0, x, false);
      EXPECT_TRUE(same_bits(std::vector<float>(second.at(matmul).begin(), second.at(matmul).begin() + n),
                            got[matmul2 + "#1"]));
    }
  }
}

// ---- fused LM head ----

struct LmHead {
  Weight w;
  std::vector<float> x;
  uint32_t start_row, out_rows;
};

// A TQ6 head whose window logits favour chosen rows: rows listed in `winners` are copies of one
// strongly aligned row (equal logits, bit for bit).
LmHead make_lm_head(std::mt19937_64& rng, uint32_t start_row, uint32_t out_rows, uint32_t blocks,
                    const std::vector<uint32_t>& winners) {
  LmHead h;
  h.start_row = start_row;
  h.out_rows = out_rows;
  const uint32_t rows = start_row + out_rows + 3;
  const size_t width = size_t{blocks} * 32;
  h.x = random_values(rng, width);
  auto values = random_values(rng, rows * width, 0.05f);
  for (uint32_t r : winners)
    for (size_t k = 0; k < width; ++k) values[(start_row + r) * width + k] = h.x[k];
  // Rows outside the window would win if they were read.
  for (uint32_t r : {0u, rows - 1})
    if (r < start_row || r >= start_row + out_rows)
      for (size_t k = 0; k < width; ++k) values[r * width + k] = 4.0f * h.x[k];
  h.w = make_weight(Format::Tq6_1s, values, rows, blocks);
  return h;
}

struct LmHeadRun {
  int32_t result;
  std::vector<float> pair_values;
  std::vector<uint32_t> pair_rows;
};

LmHeadRun run_lm_head(const LmHead& h, const std::vector<float>& hidden_rotated, bool fast) {
  auto& g = gpu();
  const uint32_t groups = h.out_rows / 8;
  const Tq1sProjectParams p{h.w.blocks_per_row, h.w.qbytes(), h.start_row, h.out_rows};
  auto vals = g.filled(groups, kNaN), idxs = g.buffer_of(std::vector<uint32_t>(groups, 0xdeadbeef));
  auto result = g.buffer_of(std::vector<int32_t>{-7});
  g.run("tq6_1s_matmul_prerot_tile_wide_argmax", fast,
        {g.buffer_of(hidden_rotated), h.w.scales_buf, h.w.qs_buf, g.record(p), vals, idxs}, groups, 1, 128);
  g.run("tq1s_argmax_pairs_reduce", fast, {vals, idxs, g.record(groups), result}, 1, 1, 256);
  return {read<int32_t>(result, 1)[0], read<float>(vals, groups), read<uint32_t>(idxs, groups)};
}

TEST(ProjectionKernels, FusedLmHeadArgmaxMatchesTileWideLogits) {
  std::mt19937_64 rng(4);
  // 2400 rows: 300 groups, so reduce threads scan two groups each.
  for (uint32_t winner : {17u, 2399u, 0u}) {
    const LmHead h = make_lm_head(rng, 5, 2400, 4, {winner});
    const auto xr = rotated(h.x);
    for (bool fast : {false, true}) {
      const LmHeadRun run = run_lm_head(h, xr, fast);
      EXPECT_EQ(run.result, static_cast<int32_t>(h.start_row + winner)) << "fast=" << fast;
      // Group results equal the scan over the tile_wide logits of the same build.
      auto logits = gpu().filled(h.out_rows, kNaN);
      const Tq1sProjectParams p{h.w.blocks_per_row, h.w.qbytes(), h.start_row, h.out_rows};
      gpu().run("tq6_1s_matmul_prerot_tile_wide", fast,
                {gpu().buffer_of(xr), h.w.scales_buf, h.w.qs_buf, gpu().record(p), logits}, h.out_rows / 8, 1, 128);
      const auto l = read<float>(logits, h.out_rows);
      for (uint32_t gi = 0; gi < h.out_rows / 8; ++gi) {
        const auto best = std::max_element(l.begin() + 8 * gi, l.begin() + 8 * gi + 8) - l.begin();
        ASSERT_EQ(run.pair_rows[gi], h.start_row + best) << gi;
        ASSERT_EQ(std::bit_cast<uint32_t>(run.pair_values[gi]), std::bit_cast<uint32_t>(l[best])) << gi;
      }
    }
  }
}

TEST(ProjectionKernels, FusedLmHeadTieBreaksAndNonFiniteLogits) {
  std::mt19937_64 rng(5);
  struct Case {
    std::vector<uint32_t> winners;
    uint32_t want;  // window row
  };
  const Case cases[] = {
      {{10, 13}, 10},    // one group: the lower row
      {{9, 17}, 17},     // groups 1 and 2: group 2 (reduce thread 2 beats thread 1)
      {{8, 2048}, 2048}, // groups 1 and 256: group 256 is held by reduce thread 0
      {{0, 2048}, 0},    // groups 0 and 256 in reduce thread 0: the lower group
  };
  // Equal rows give equal logits in both builds.
  for (bool fast : {false, true}) {
    for (const Case& c : cases) {
      const LmHead h = make_lm_head(rng, 3, 2400, 2, c.winners);
      EXPECT_EQ(run_lm_head(h, rotated(h.x), fast).result, static_cast<int32_t>(h.start_row + c.want)) << fast;
    }
    // One group (out_rows 8): count 1, its best row.
    const LmHead one = make_lm_head(rng, 6, 8, 2, {5});
    EXPECT_EQ(run_lm_head(one, rotated(one.x), fast).result, 11) << fast;
    // A NaN hidden value makes every logit NaN: nothing is taken, the result is 0.
    auto nan_x = rotated(one.x);
    nan_x[3] = kNaN;
    EXPECT_EQ(run_lm_head(one, nan_x, fast).result, 0) << fast;
    // A hidden row of tiny values (2^-100 and below) still picks the aligned row.
    auto tiny = rotated(one.x);
    for (float& v : tiny) v *= 0x1p-100f;
    EXPECT_EQ(run_lm_head(one, tiny, fast).result, 11) << fast;
  }

  // The reduce alone: NaN groups are skipped, -infinity everywhere gives 0.
  auto reduce = [](std::vector<float> vals) {
    std::vector<uint32_t> rows(vals.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(100 + i);
    auto result = gpu().buffer_of(std::vector<int32_t>{-7});
    gpu().run("tq1s_argmax_pairs_reduce", false,
              {gpu().buffer_of(vals), gpu().buffer_of(rows), gpu().record(static_cast<uint32_t>(vals.size())), result},
              1, 1, 256);
    return read<int32_t>(result, 1)[0];
  };
  std::vector<float> v(600, -kInf);
  EXPECT_EQ(reduce(v), 0);
  v[7] = kNaN;
  v[300] = 1.0f;
  v[301] = kInf;
  EXPECT_EQ(reduce(v), 401);
  // Equal values in groups 300 and 301 (reduce threads 44 and 45): thread 44 reaches slot 0.
  v[301] = 1.0f;
  EXPECT_EQ(reduce(v), 400);
}

// ---- argmax of logits rows ----

int32_t masked_argmax(const std::vector<float>& logits, uint32_t row_len, uint32_t row_offset,
                      const std::vector<int32_t>& banned, const std::vector<int32_t>& allowed, bool fast = false) {
  auto& g = gpu();
  const Tq1sMaskedArgmaxParams p{row_len, row_offset, static_cast<uint32_t>(banned.size()),
                                 static_cast<uint32_t>(allowed.size())};
  auto out = g.buffer_of(std::vector<int32_t>{-7});
  g.run("tq1s_masked_argmax_row", fast, {g.buffer_of(logits), g.record(p), g.buffer_of(banned), g.buffer_of(allowed), out},
        1, 1, 256);
  return read<int32_t>(out, 1)[0];
}

TEST(ProjectionKernels, MaskedArgmaxRow) {
  const uint32_t len = 1000, rows = 3;
  std::vector<float> logits(len * rows);
  std::mt19937_64 rng(6);
  for (float& v : logits) v = std::uniform_real_distribution<float>(-5, 5)(rng);
  float* last = logits.data() + 2 * len;
  last[700] = 9.0f;
  last[40] = 8.0f;
  last[296] = 8.0f;  // same thread as 40, larger id
  last[5] = kInf;
  last[6] = kNaN;
  logits[100] = 20.0f;  // row 0 only
  for (bool fast : {false, true}) {
    EXPECT_EQ(masked_argmax(logits, len, 2, {}, {}, fast), 700);
    EXPECT_EQ(masked_argmax(logits, len, 0, {}, {}, fast), 100);
    EXPECT_EQ(masked_argmax(logits, len, 2, {700}, {}, fast), 40);           // tie in one thread: smaller id
    EXPECT_EQ(masked_argmax(logits, len, 2, {700, 40}, {}, fast), 296);
    EXPECT_EQ(masked_argmax(logits, len, 2, {}, {3, 296, 5, 6, 999}, fast), 296);  // inf / NaN never chosen
    EXPECT_EQ(masked_argmax(logits, len, 2, {296}, {5, 6, 296}, fast), -1);
  }
  // Everything banned, or only non-finite values: -1.
  std::vector<int32_t> all(len);
  for (uint32_t i = 0; i < len; ++i) all[i] = static_cast<int32_t>(i);
  EXPECT_EQ(masked_argmax(logits, len, 1, all, {}), -1);
  std::vector<float> nonfinite = {kNaN, kInf, -kInf, kNaN};
  EXPECT_EQ(masked_argmax(nonfinite, 4, 0, {}, {}), -1);
  // Equal maxima in different threads follow the reduction tree: slot 0 takes slot 2 at stride 2
  // and keeps it against slot 1.
  std::vector<float> tie(300, 0.0f);
  tie[1] = tie[2] = 3.0f;
  EXPECT_EQ(masked_argmax(tie, 300, 0, {}, {}), 2);
}

TEST(ProjectionKernels, ArgmaxRows) {
  const uint32_t len = 700, rows = 5;
  std::vector<float> logits(len * rows);
  std::mt19937_64 rng(7);
  for (float& v : logits) v = std::uniform_real_distribution<float>(-5, 5)(rng);
  logits[0 * len + 3] = 7.0f;
  logits[0 * len + 259] = 7.0f;  // same thread, larger index
  logits[1 * len + 600] = kInf;
  logits[1 * len + 601] = kNaN;
  std::fill_n(logits.begin() + 2 * len, len, kNaN);
  std::fill_n(logits.begin() + 3 * len, len, -kInf);
  logits[4 * len + 10] = kNaN;
  logits[4 * len + 11] = 6.0f;
  for (bool fast : {false, true}) {
    auto out = gpu().buffer_of(std::vector<int32_t>(rows + 1, -7));
    // One threadgroup more than rows: it returns at once.
    gpu().run("tq1s_argmax_rows", fast,
              {gpu().buffer_of(logits), gpu().record(Tq1sArgmaxRowsParams{len, rows}), out}, 1, 1, 256, rows + 1);
    EXPECT_EQ(read<int32_t>(out, rows + 1), (std::vector<int32_t>{3, 600, 0, 0, 11, -7}));
  }
}

// The kernel's rule written out: thread l keeps the first strictly greater column of l, l + 256,
// ..., then the halving tree keeps the lower slot on ties.
int32_t argmax_by_scan(const float* row, uint32_t len) {
  float value[256];
  int32_t id[256];
  for (uint32_t t = 0; t < 256; ++t) {
    value[t] = -kInf;
    id[t] = 0;
    for (uint32_t c = t; c < len; c += 256)
      if (row[c] > value[t]) value[t] = row[c], id[t] = static_cast<int32_t>(c);
  }
  for (uint32_t stride = 128; stride >= 1; stride /= 2)
    for (uint32_t t = 0; t < stride; ++t)
      if (value[t + stride] > value[t]) value[t] = value[t + stride], id[t] = id[t + stride];
  return id[0];
}

// Long rows that a few workers split into runs of columns: the same index as the whole scan for
// any worker count, with maxima repeated in one thread's columns of different runs, in different
// threads, behind NaN, and in the partial last block.
TEST(ProjectionKernels, ArgmaxRowsOfLongRowsAreDeterministicForAnyWorkerCount) {
  const uint32_t len = 151936 - 100, rows = 6;
  std::vector<float> logits(size_t{len} * rows);
  std::mt19937_64 rng(9);
  for (float& v : logits) v = std::uniform_real_distribution<float>(-5, 5)(rng);
  auto at = [&](uint32_t r, uint32_t c) -> float& { return logits[size_t{r} * len + c]; };
  at(0, 5 + 256 * 40) = at(0, 5 + 256 * 400) = 9.0f;      // one thread, two runs: the first
  at(1, 7 + 256 * 500) = at(1, 3 + 256 * 90) = 9.0f;      // two threads: the tree's rule
  at(2, 300) = kNaN, at(2, 256 * 580 + 44) = 8.0f;        // NaN never wins
  at(3, len - 1) = at(3, len - 1 - 256) = 8.5f;           // partial last block
  std::fill_n(logits.begin() + 4 * size_t{len}, len, -kInf);
  at(5, 256 * 3 + 1) = 7.0f, at(5, 256 * 300 + 1) = 7.0f, at(5, 256 * 300 + 2) = 7.0f;
  std::vector<int32_t> want(rows);
  for (uint32_t r = 0; r < rows; ++r) want[r] = argmax_by_scan(&at(r, 0), len);
  EXPECT_EQ(want[0], 5 + 256 * 40);
  EXPECT_EQ(want[4], 0);
  const unsigned saved = pm::WorkerPool::instance().worker_count();
  for (unsigned workers : {1u, 3u, 15u}) {
    pm::set_worker_count(workers);
    for (bool fast : {false, true}) {
      for (uint32_t n : {1u, rows}) {
        auto out = gpu().buffer_of(std::vector<int32_t>(n, -7));
        gpu().run("tq1s_argmax_rows", fast, {gpu().buffer_of(logits), gpu().record(Tq1sArgmaxRowsParams{len, n}), out},
                  1, 1, 256, n);
        EXPECT_EQ(read<int32_t>(out, n), std::vector<int32_t>(want.begin(), want.begin() + n))
            << workers << " workers, fast " << fast;
      }
    }
  }
  pm::set_worker_count(saved);
}

// ---- determinism across worker counts ----

TEST(ProjectionKernels, DeterministicBuildIdenticalForAnyWorkerCount) {
  std::mt19937_64 rng(8);
  const ProjectionCase c{6, 17, 64, 3, 4};
  const ProjectionCase c1{8, 1, 48, 2, 8};
  const Weight w6a = random_weight(rng, Format::Tq6_1s, 70, 4), w6b = random_weight(rng, Format::Tq6_1s, 70, 4);
  const Weight w8a = random_weight(rng, Format::Tq8_1s, 52, 8), w8b = random_weight(rng, Format::Tq8_1s, 52, 8);
  const auto x = random_values(rng, 17 * 4 * 32), x1 = random_values(rng, 8 * 32);
  const LmHead h = make_lm_head(rng, 1, 4096, 4, {1000});
  const unsigned saved = pm::WorkerPool::instance().worker_count();
  std::vector<std::map<std::string, std::vector<float>>> outs;
  std::vector<int32_t> heads;
  for (unsigned workers : {1u, 3u, 15u}) {
    pm::set_worker_count(workers);
    auto a = run_projection_kernels(c, w6a, w6b, x, false);
    for (auto& [k, v] : run_projection_kernels(c1, w8a, w8b, x1, false)) a[k] = v;
    const LmHeadRun head = run_lm_head(h, rotated(h.x), false);
    a["argmax pairs"] = head.pair_values;
    heads.push_back(head.result);
    outs.push_back(std::move(a));
  }
  pm::set_worker_count(saved);
  for (size_t i = 1; i < outs.size(); ++i) {
    ASSERT_EQ(outs[i].size(), outs[0].size());
    for (const auto& [k, v] : outs[0]) EXPECT_TRUE(same_bits(v, outs[i].at(k))) << k << " run " << i;
    EXPECT_EQ(heads[i], heads[0]);
  }
}

}  // namespace
}  // namespace vorel_metal::model::metal
