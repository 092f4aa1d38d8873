// Constant tables of the TurboQuant block formats, shared bit for bit by the CPU codec and the
// kernel block helpers. Listed decimals are written as float literals (nearest binary32); nothing
// here is recomputed except the TQ6 product table, which is generated from the centroids.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vorel_core::text::turboquant {

inline constexpr size_t TQ_BLOCK_VALUES = 32;

// Sign pattern of the block rotation.
inline constexpr std::array<float, 32> tq1s_signs = {
    1.0f,  -1.0f, 1.0f, -1.0f, 1.0f, 1.0f,  -1.0f, 1.0f,  //
    -1.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f,  -1.0f, 1.0f,  //
    -1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f,  //
    -1.0f, 1.0f,  1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f,
};

// Normalisation of the 32-point Walsh-Hadamard transform.
inline constexpr float tq1s_inv_sqrt32 = 0.1767766952966369f;
static_assert(std::bit_cast<uint32_t>(tq1s_inv_sqrt32) == 0x3E3504F3u);

// Scale multipliers tried by the CPU encoder, in order.
inline constexpr std::array<float, 9> TQ_SCALE_SEARCH = {0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.1f, 1.2f, 1.35f, 1.5f};

inline constexpr std::array<float, 8> tq3_centroids = {
    -1.996684f, -1.291398f, -0.740341f, -0.247508f, 0.230106f, 0.725222f, 1.277503f, 1.988943f,
};

inline constexpr std::array<float, 16> tq4_centroids = {
    -2.73259f, -2.069017f, -1.618046f, -1.256231f, -0.94234f, -0.656759f, -0.388048f, -0.128395f,
    0.128395f, 0.388048f,  0.656759f,  0.94234f,   1.256231f, 1.618046f,  2.069017f,  2.73259f,
};

// 64 Lloyd-Max levels for a standard normal variable.
inline constexpr std::array<float, 64> tq6_centroids = {
    -3.7397132f,  -3.2355387f, -2.9121559f, -2.666752f,  -2.4655693f, -2.293078f,  -2.1407795f, -2.0034897f,
    -1.8778005f,  -1.761343f,  -1.6524005f, -1.549685f,  -1.4522033f, -1.3591713f, -1.2699577f, -1.184045f,
    -1.1010023f,  -1.0204667f, -0.9421272f, -0.8657154f, -0.7909962f, -0.7177621f, -0.6458277f, -0.57502586f,
    -0.5052043f,  -0.4362232f, -0.36795256f, -0.3002706f, -0.23306198f, -0.16621658f, -0.09962796f, -0.03319237f,
    0.03319237f,  0.09962796f, 0.16621658f, 0.23306198f, 0.3002706f,  0.36795256f, 0.4362232f,  0.5052043f,
    0.57502586f,  0.6458277f,  0.7177621f,  0.7909962f,  0.8657154f,  0.9421272f,  1.0204667f,  1.1010023f,
    1.184045f,    1.2699577f,  1.3591713f,  1.4522033f,  1.549685f,   1.6524005f,  1.761343f,   1.8778005f,
    2.0034897f,   2.1407795f,  2.293078f,   2.4655693f,  2.666752f,   2.9121559f,  3.2355387f,  3.7397132f,
};

// Decision boundaries between neighbouring TQ6 centroids; entry 31 is zero.
inline constexpr std::array<float, 63> tq6_boundaries = {
    -3.487626f,   -3.0738473f, -2.789454f,  -2.5661607f, -2.3793235f, -2.2169287f, -2.0721347f, -1.9406451f,
    -1.8195717f,  -1.7068717f, -1.6010427f, -1.5009441f, -1.4056873f, -1.3145645f, -1.2270013f, -1.1425236f,
    -1.0607345f,  -0.98129696f, -0.9039213f, -0.8283558f, -0.75437915f, -0.6817949f, -0.6104268f, -0.5401151f,
    -0.4707138f,  -0.40208787f, -0.33411157f, -0.2666663f, -0.19963928f, -0.13292228f, -0.06641016f, 0.0f,
    0.06641016f,  0.13292228f, 0.19963928f, 0.2666663f,  0.33411157f, 0.40208787f, 0.4707138f,  0.5401151f,
    0.6104268f,   0.6817949f,  0.75437915f, 0.8283558f,  0.9039213f,  0.98129696f, 1.0607345f,  1.1425236f,
    1.2270013f,   1.3145645f,  1.4056873f,  1.5009441f,  1.6010427f,  1.7068717f,  1.8195717f,  1.9406451f,
    2.0721347f,   2.2169287f,  2.3793235f,  2.5661607f,  2.789454f,   3.0738473f,  3.487626f,
};

// Host names of the TQ6 tables.
inline constexpr const std::array<float, 64>& TQ6_1S_CENTROIDS = tq6_centroids;
inline constexpr const std::array<float, 63>& TQ6_1S_BOUNDARIES = tq6_boundaries;

namespace detail {
constexpr std::array<float, 4096> make_tq6x6_lut() {
  std::array<float, 4096> lut{};
  for (size_t w = 0; w < 64; ++w) {
    for (size_t a = 0; a < 64; ++a) lut[w * 64 + a] = tq6_centroids[w] * tq6_centroids[a];
  }
  return lut;
}
}  // namespace detail

// Entry w*64 + a: product of weight centroid w and activation centroid a.
inline constexpr std::array<float, 4096> tq6x6_lut = detail::make_tq6x6_lut();

}  // namespace vorel_core::text::turboquant
