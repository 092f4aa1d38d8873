// Dense hot-weight copies: the fp16 and int8 cells against values decoded here from the codec's
// bit layout, every dense projection against the TQ path and the f64 product, the slot published
// only after its command buffer completed, one window per slot, and first use from two threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/dense_hot.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/kernel_device.h"
#include "vorel-metal/tests/tq_reference.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
namespace ref = tq_reference;
namespace d = dispatch;
using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;
using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;

using ref::random_values;

// The same quantised weight twice: host gives the decoded values for the expected results, buffers
// is what the kernels read and what owns the slots for the dense copies.
struct GpuWeight {
  ref::HostWeight host;
  Tq1sMetalTensorBuffers buffers;
};
// A TQ4 weight with its own id (the copies' accounting sites name it); row `zero_row`, when
// given, has all-zero scales.
GpuWeight tq4_weight(std::mt19937& rng, std::uint32_t rows, std::uint32_t blocks, int zero_row = -1) {
  // A new id for each weight lets allocations_at count the copies of that weight alone. The
  // counter is not atomic, so weights are made before any thread starts.
  static std::uint64_t next_id = 900000;
  ref::HostWeight h =
      ref::quantize_weight(Format::Tq4_1s, random_values(rng, std::size_t{rows} * blocks * 32), rows, blocks);
  // A block of 32 values has two scales, one for each 16 values. The decoded values are cleared
  // along with them, so that host and GPU agree. For row 8 of 2 blocks these are scales 32 to 35
  // and decoded values 512 to 575. It must happen before the upload below.
  if (zero_row >= 0)
    for (std::uint32_t i = 0; i < 2 * blocks; ++i) {
      h.scales[zero_row * blocks * 2 + i] = 0;
      for (std::uint32_t j = 0; j < 16; ++j) h.decoded[(zero_row * blocks * 2 + i) * 16 + j] = 0.0;
    }
  Tq1sMetalTensorBuffers b(labelled_buffer(h.scales), labelled_buffer(h.qs));
  b.id = next_id++;
  return {std::move(h), std::move(b)};
}

// Sums the allocations of every accounting site whose name starts with the prefix; rfind with
// position 0 matches at the start only.
std::uint64_t allocations_at(std::string_view site_prefix) {
  std::uint64_t n = 0;
  for (const auto& [site, stats] : buffers::metal_buffer_accounting().sites)
    if (site.rfind(site_prefix, 0) == 0) n += stats.allocations;
  return n;
}

// Place of row r, value k in a cell of 64 rows by 32 values, kept as 8 x 8 matrices: the matrix is
// chosen by k / 8 first and r / 8 second, and inside it the row index runs fastest. Row 10, value
// 19 lies in matrix 8 * 2 + 1 = 17 at 8 * 3 + 2 = 26, so at 64 * 17 + 26 = 1114. The last place,
// for row 63 and value 31, is 2047.
std::size_t sa_index(std::uint32_t r, std::uint32_t k) { return 64 * (8 * (k / 8) + r / 8) + 8 * (k % 8) + r % 8; }

class DenseTest : public DeterministicFlavourTest {};

TEST_F(DenseTest, CellsHoldTheWindowInTileOrder) {
  // 100 rows of a window from row 5: two tiles, rows 36..63 of tile 1 repeat window row 99; window
  // row 3 (weight row 8) is all zero.
  std::mt19937 rng(1);
  const std::uint32_t blocks = 2, start = 5, rows = 100;
  // The weight ends with the window's last row, so rows repeated as padding have to come from the
  // window itself.
  const GpuWeight w = tq4_weight(rng, start + rows, blocks, start + 3);
  const rt::Tq1sProjectionLayout layout{2, 64, start, rows, blocks, 16};
  // Placeholders only; the recording replaces all three, and they are read after it has finished.
  MetalBufferHandle half = w.buffers.scales, codes = w.buffers.scales, scales = w.buffers.scales;
  record([&](auto& r) -> Result<void> {
    half = ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(r, w.buffers, layout));
    std::tie(codes, scales) = ZOV_TRY(materialize_tq4_dense_int8_prerot_buffers(r, w.buffers, layout));
    return {};
  });
  // A cell has 64 x 32 = 2048 values: 4096 bytes as fp16, 2048 as int8, and 64 row scales of 2
  // bytes make 128. Two tiles of two blocks are four cells, so 16384, 8192 and 512 bytes.
  EXPECT_EQ(half.length(), 2u * blocks * 4096);
  EXPECT_EQ(half.label(), "dense-hot.tq4.sa_half");
  EXPECT_EQ(codes.length(), 2u * blocks * 2048);
  EXPECT_EQ(scales.length(), 2u * blocks * 128);
  // The site names the tensor, the window as first row + row count, and the width: k64 is 2 blocks
  // of 32.
  EXPECT_EQ(allocations_at(fmt::format("dense-hot:tq4-sa:tensor{}:rows5+100:k64", w.buffers.id)), 1u);
  const auto h = half.with_bytes(0, half.length());
  const auto c = codes.with_bytes(0, codes.length());
  const auto s = scales.with_bytes(0, scales.length());
  auto u16 = [](const std::vector<std::byte>& b, std::size_t i) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[2 * i]) | std::to_integer<unsigned>(b[2 * i + 1]) << 8);
  };
  for (std::uint32_t tile = 0; tile < 2; ++tile)
    for (std::uint32_t b = 0; b < blocks; ++b)
      for (std::uint32_t r = 0; r < 64; ++r) {
        // Rows past the window repeat its last row: row 40 of tile 1 would be 104 and becomes 99.
        const std::uint32_t row = std::min(tile * 64 + r, rows - 1);
        // Cells run through all blocks of one tile before the next tile starts.
        const std::size_t cell = tile * blocks + b;
        double m = 0;
        for (std::uint32_t k = 0; k < 32; ++k) m = std::max(m, std::fabs(w.host.at(start + row, b * 32 + k)));
        // The largest magnitude of the 32 values maps to code 127, so a maximum of 2.54 gives a
        // scale of 0.02. A block of zeros has no usable maximum and takes scale 1, which avoids a
        // division by zero and leaves its codes at 0.
        const float scale = m <= 1e-9 ? 1.0f : static_cast<float>(m) / 127.0f;
        if (tile * 64 + r < rows) {
          ASSERT_EQ(u16(s, cell * 64 + r), zov_numeric::f32_to_f16_bits(scale)) << "row " << row;
        }
        for (std::uint32_t k = 0; k < 32; ++k) {
          const double v = w.host.at(start + row, b * 32 + k);
          // Values, not bits: a zero scale gives -0 for negative centroids.
          ASSERT_EQ(zov_numeric::f16_bits_to_f32(u16(h, cell * 2048 + sa_index(r, k))),
                    zov_numeric::f16_bits_to_f32(zov_numeric::f32_to_f16_bits(static_cast<float>(v))))
              << "tile " << tile << " block " << b << " row " << r << " value " << k;
          const int code = static_cast<int>(static_cast<std::int8_t>(std::to_integer<int>(c[cell * 2048 + sa_index(r, k)])));
          // Rounding to the nearest code is off by at most half a step; the 1e-6 allows for float
          // arithmetic.
          ASSERT_LE(std::fabs(code * double(scale) - v), double(scale) * 0.5 + 1e-6) << "row " << row << " value " << k;
          if (row == 3) {
            ASSERT_EQ(code, 0);
          }
        }
      }
  EXPECT_EQ(u16(s, 3), zov_numeric::f32_to_f16_bits(1.0f));  // the zero row's scale
}

// out = W x in f64 over the window, and sums of magnitudes: |w||x| and (block max |w|)|x|.
struct Reference {
  std::vector<double> want, mag, max_mag;
};
// The magnitude sums set the tolerances. Rounding in the fp16 path grows with |w||x|. The int8
// path has one scale for 32 weights, so even a tiny weight may be off by half a step of the
// block's largest, which is why m stands in for |w| in max_mag.
Reference reference(const ref::HostWeight& w, const std::vector<float>& x, std::uint32_t n, std::uint32_t start,
                    std::uint32_t rows) {
  const std::size_t k = std::size_t{w.blocks_per_row} * 32;
  Reference out{std::vector<double>(std::size_t{n} * rows), std::vector<double>(std::size_t{n} * rows),
                std::vector<double>(std::size_t{n} * rows)};
  for (std::uint32_t t = 0; t < n; ++t)
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::size_t b = 0; b < k; b += 32) {
        double m = 0;
        for (std::size_t j = 0; j < 32; ++j) m = std::max(m, std::fabs(w.at(start + r, b + j)));
        for (std::size_t j = 0; j < 32; ++j) {
          const double wv = w.at(start + r, b + j), xv = x[t * k + b + j];
          out.want[t * rows + r] += wv * xv;
          out.mag[t * rows + r] += std::fabs(wv * xv);
          out.max_mag[t * rows + r] += m * std::fabs(xv);
        }
      }
  return out;
}

TEST_F(DenseTest, ProjectionsMatchTheTqPath) {
  struct Form {
    std::vector<std::pair<f::FlagSwitch*, std::uint8_t>> switches;
    bool int8;
  };
  // Four fp16 variants and two int8 variants, each chosen by switches alone; the calls below are
  // the same within a kind.
  const std::vector<Form> forms = {{{}, false},
                                   {{{&f::STRICT_METAL_DENSE_HALF_DLOAD, 1}}, false},
                                   {{{&f::STRICT_METAL_DENSE_HALF_DLOAD, 1}, {&f::STRICT_METAL_DENSE_HALF_NR1_64, 1}}, false},
                                   {{{&f::STRICT_METAL_DENSE_HALF_DLOAD, 1}, {&f::STRICT_METAL_DENSE_HALF_NR1_64_HYBRID, 1}},
                                    false},
                                   {{}, true},
                                   {{{&f::STRICT_METAL_DENSE_INT8_STAGED, 1}}, true}};
  std::mt19937 rng(2);
  // A window that does not start at row 0 brings out a row offset that is dropped or applied
  // twice.
  const std::uint32_t blocks = 3, start = 3;
  // 64 rows fill one tile exactly, while 100 leave the second tile partly filled.
  for (std::uint32_t n : {20u, 40u, 70u})
    for (std::uint32_t rows : {64u, 100u})
      for (const Form& form : forms) {
        std::vector<SwitchGuard<f::FlagSwitch>> guards;
        guards.reserve(form.switches.size());  // a reallocation would destroy guards and restore early
        for (auto [s, v] : form.switches) guards.emplace_back(*s, v);
        // New weights for every combination: a slot keeps one window for good, and rows changes
        // between passes.
        const GpuWeight w0 = tq4_weight(rng, start + rows, blocks), w1 = tq4_weight(rng, start + rows, blocks);
        const auto xv = random_values(rng, std::size_t{n} * blocks * 32);
        const auto x = labelled_buffer(xv);
        const std::size_t elems = std::size_t{n} * rows;
        // Filled with NaN, so an element that no kernel wrote fails its comparison. The 8 extra
        // elements at the end must still be NaN afterwards.
        const auto out0 = labelled_buffer(std::vector<float>(elems + 8, NAN)), out1 = labelled_buffer(std::vector<float>(elems + 8, NAN));
        const auto tq0 = labelled_buffer(std::vector<float>(elems)), tq1 = labelled_buffer(std::vector<float>(elems));
        const rt::Tq1sProjectionLayout layout{n, blocks * 32u, start, rows, blocks, 16};
        record([&](auto& r) -> Result<void> {
          ZOV_TRY(form.int8 ? encode_project_hidden_pair_dense_int8_prerot_dispatch_from_buffer_to_buffers(
                                  r, w0.buffers, w1.buffers, x, layout, out0, out1)
                            : encode_project_hidden_pair_dense_half_prerot_dispatch_from_buffer_to_buffers(
                                  r, w0.buffers, w1.buffers, x, layout, out0, out1));
          // The TQ path of the same products with half accumulators (the 64 x 32 tile from 17 rows on).
          d::ProjectionSwitches sw;
          sw.nr1_64 = false;
          sw.force_tq4_nr1_16 = false;
          for (auto [w, out] : {std::pair{&w0, tq0}, std::pair{&w1, tq1}}) {
            ZOV_TRY(dispatch::encode_project_hidden_mul_mm_prerot_dispatch_from_buffer_to_buffer(r, Format::Tq4_1s,
                                                                                                 w->buffers, x, layout,
                                                                                                 out, sw));
          }
          return {};
        });
        for (int which = 0; which < 2; ++which) {
          const GpuWeight& w = which ? w1 : w0;
          const auto got = ok((which ? out1 : out0).read_f32_vec(0, elems + 8));
          const auto tq = ok((which ? tq1 : tq0).read_f32_vec(0, elems));
          const Reference want = reference(w.host, xv, n, start, rows);
          for (std::size_t i = 0; i < elems; ++i) {
            if (!form.int8) {
              // The same in-order half sum of half products as the TQ4 fp16acc kernel.
              ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(tq[i]))
                  << "n=" << n << " rows=" << rows << " element " << i;
              // The bit comparison alone would pass if both paths were wrong in the same way, so
              // the f64 product is checked as well.
              ASSERT_NEAR(got[i], want.want[i], 1e-2 * want.mag[i] + 1e-3);
            } else {
              // Half a step is max / 254, about 0.4% of the block's largest weight; the 1.5%
              // leaves room for the half arithmetic on both sides.
              ASSERT_NEAR(got[i], tq[i], 1.5e-2 * want.max_mag[i] + 1e-3) << "n=" << n << " element " << i;
            }
          }
          for (std::size_t i = elems; i < elems + 8; ++i) ASSERT_TRUE(std::isnan(got[i])) << "wrote past the output";
        }
      }
}

TEST_F(DenseTest, PublishedAfterCompletionAndOnlyForItsWindow) {
  std::mt19937 rng(3);
  const GpuWeight w = tq4_weight(rng, 128, 2);
  const rt::Tq1sProjectionLayout first{2, 64, 0, 64, 2, 16}, second{2, 64, 64, 64, 2, 16};
  const std::string site = fmt::format("dense-hot:tq4-sa:tensor{}:", w.buffers.id);

  // A dropped recording publishes nothing.
  auto dropped = the_runtime().with_command_recording("t", "t", [&](Tq1sCommandBufferRecording& r) -> Result<void> {
    // The copy is encoded without error before the recording fails, so what is tested is that the
    // slot stays empty when the commands never complete.
    ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(r, w.buffers, first));
    return vorel_core::fail("dropped");
  });
  EXPECT_FALSE(dropped.has_value());
  EXPECT_FALSE(w.buffers.dense_half->get());

  // Built once: the same recording reuses its unpublished copy; the slot fills at completion.
  std::optional<MetalBufferHandle> built;
  record([&](auto& r) -> Result<void> {
    const MetalBufferHandle a = ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(r, w.buffers, first));
    const MetalBufferHandle b = ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(r, w.buffers, first));
    EXPECT_TRUE(a.same_buffer(b));
    EXPECT_FALSE(w.buffers.dense_half->get()) << "published before the prepack ran";
    // The window is already fixed while the first copy is pending: another one is refused, not
    // built beside it.
    auto other = materialize_tq4_dense_half_prerot_buffer(r, w.buffers, second);
    EXPECT_FALSE(other.has_value());
    built = a;
    return {};
  });
  ASSERT_TRUE(w.buffers.dense_half->get());
  EXPECT_TRUE(w.buffers.dense_half->get()->tiles.same_buffer(*built));
  EXPECT_EQ(allocations_at(site), 2u);  // the dropped recording's and this one

  // A later recording finds the published copy, and the other window is still refused. The message
  // gives both windows as first row + row count.
  record([&](auto& r) -> Result<void> {
    EXPECT_TRUE(ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(r, w.buffers, first)).same_buffer(*built));
    auto other = materialize_tq4_dense_half_prerot_buffer(r, w.buffers, second);
    EXPECT_FALSE(other.has_value());
    if (!other.has_value()) {
      EXPECT_EQ(other.error().what(), "dense-half TQ4 copy holds rows 0+64 of width 64; rows 64+64 of width 64 requested");
    }
    return {};
  });
  EXPECT_EQ(allocations_at(site), 2u);
}

TEST_F(DenseTest, FirstUseFromTwoThreads) {
  std::mt19937 rng(4);
  const std::uint32_t n = 8, rows = 128, blocks = 2;
  const GpuWeight w = tq4_weight(rng, rows, blocks);
  const auto xv = random_values(rng, std::size_t{n} * blocks * 32);
  const Reference want = reference(w.host, xv, n, 0, rows);
  const rt::Tq1sProjectionLayout layout{n, 64, 0, rows, blocks, 16};
  const std::string site = fmt::format("dense-hot:tq4-sa:tensor{}:", w.buffers.id);
  // Sized in advance, so each thread writes its own element and the vector never moves under them.
  std::vector<std::optional<MetalBufferHandle>> used(4);
  // Each thread makes its own input and output and shares only the weight, whose slot is what they
  // compete for. The product is computed with the handle this thread received, so a copy that
  // loses the race is checked too.
  auto run = [&](int slot) {
    const auto x = labelled_buffer(xv);
    const auto out = labelled_buffer(std::vector<float>(std::size_t{n} * rows));
    record([&](auto& r) -> Result<void> {
      used[slot] = ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(r, w.buffers, layout));
      return encode_project_hidden_dense_half_mul_mm_prerot_dispatch_from_buffer_to_buffer(r, *used[slot], x, layout,
                                                                                           out);
    });
    const auto got = ok(out.read_f32_vec(0, std::size_t{n} * rows));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want.want[i], 1e-2 * want.mag[i] + 1e-3);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  ASSERT_TRUE(w.buffers.dense_half->get());
  const MetalBufferHandle stored = w.buffers.dense_half->get()->tiles;
  // Both threads may build a copy, but the slot keeps one of them.
  EXPECT_TRUE(stored.same_buffer(*used[0]) || stored.same_buffer(*used[1]));
  const std::uint64_t first_use = allocations_at(site);
  // One allocation when the second thread comes late enough to find the first copy published, two
  // when both start with an empty slot.
  EXPECT_GE(first_use, 1u);
  EXPECT_LE(first_use, 2u);
  // With the slot filled there is no race left: both threads must get the stored buffer, and
  // nothing new is allocated.
  std::thread c(run, 2), e(run, 3);
  c.join();
  e.join();
  EXPECT_TRUE(used[2]->same_buffer(stored));
  EXPECT_TRUE(used[3]->same_buffer(stored));
  EXPECT_EQ(allocations_at(site), first_use) << "built again after it was published";
}

TEST_F(DenseTest, DeterministicForAnyWorkerCountAndFastWithinTolerance) {
  const std::uint32_t n = 70, rows = 100, blocks = 3;
  const rt::Tq1sProjectionLayout layout{n, blocks * 32u, 0, rows, blocks, 16};
  // Copies and outputs of both forms, from the same weights and input each time.
  auto run = [&] {
    // A fixed seed gives equal weights and input on every run. The weights are new objects with
    // empty slots, so the copies are built again each time and their bytes can be compared.
    std::mt19937 rng(6);
    const GpuWeight w0 = tq4_weight(rng, rows, blocks), w1 = tq4_weight(rng, rows, blocks);
    const auto x = labelled_buffer(random_values(rng, std::size_t{n} * blocks * 32));
    const auto half_out = labelled_buffer(std::vector<float>(std::size_t{n} * rows));
    const auto int8_out = labelled_buffer(std::vector<float>(std::size_t{n} * rows));
    record([&](auto& r) -> Result<void> {
      ZOV_TRY(encode_project_hidden_dense_half_prerot_dispatch_from_buffer_to_buffer(r, w0.buffers, x, layout, half_out));
      return encode_project_hidden_dense_int8_prerot_dispatch_from_buffer_to_buffer(r, w1.buffers, x, layout, int8_out);
    });
    std::vector<std::vector<std::byte>> bytes;
    // The order matters below: entries 0 to 2 are the dense copies, 3 and 4 the fp16 and int8
    // outputs.
    for (const MetalBufferHandle& b : {w0.buffers.dense_half->get()->tiles, w1.buffers.dense_int8->get()->codes,
                                       w1.buffers.dense_int8->get()->row_scales, half_out, int8_out})
      bytes.push_back(b.with_bytes(0, b.length()));
    return bytes;
  };
  std::vector<std::vector<std::byte>> det;
  for (unsigned workers : {1u, 3u, 15u}) {
    kernel_test::WorkerCount count(workers);
    const auto got = run();
    // The first run, with one worker, sets the reference; the runs with 3 and 15 workers must
    // match it byte for byte, copies as well as outputs.
    if (det.empty()) det = got;
    EXPECT_EQ(got, det) << workers << " workers";
  }
  // Switched after all deterministic runs, so the reference stays free of the fast flavour.
  f::set_fast_metal_flavours(true, true);
  const auto fast = run();
  // Only the two outputs are compared, and within a tolerance, as fast kernels need not give the
  // same bits. A reference value of 3 allows 0.08.
  for (int which : {3, 4}) {
    ASSERT_EQ(fast[which].size(), det[which].size());
    for (std::size_t i = 0; i < fast[which].size(); i += 4) {
      float a, b;
      std::memcpy(&a, &fast[which][i], 4);
      std::memcpy(&b, &det[which][i], 4);
      ASSERT_NEAR(a, b, 2e-2 * (1 + std::fabs(b))) << "output " << which << " element " << i / 4;
    }
  }
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
