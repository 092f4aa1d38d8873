/*
 * Narrows a pass's logits to one row, then hands out that row's argmax or values. select_row
 * rebases the row onto the shared buffer, so a later single_row_values finds the right span; both
 * single-row readers fail unless rows is 1.
 */
#include "vorel-metal/src/text/host_logits.h"

#include <fmt/format.h>

#include "vorel-metal/src/model/tq1s_metal/features.h"

namespace vorel_metal::text {

using vorel_core::fail;
using vorel_core::Result;
namespace features = model::tq1s_metal::features;

bool host_logits_forced(const vorel_config::SessionConfig& config) {
  return features::is_set(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX) || config.debug_force_host_logits_argmax.or_else(false);
}

Result<HostLogits> HostLogits::select_row(std::uint64_t i) const {
  if (i >= rows) return fail(fmt::format("logits row {} out of bounds for {} rows", i, rows));
  // Row 2 of a value with row_offset 3 becomes row_offset 5 on the same buffer; values stay empty
  // unless a host copy exists.
  HostLogits row{{}, std::nullopt, 1, row_len, buffer, row_offset + i};
  if (!values.empty()) {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(i * row_len);
    row.values.assign(first, first + static_cast<std::ptrdiff_t>(row_len));
  }
  if (argmax) row.argmax = std::vector<std::int32_t>{(*argmax)[i]};
  return row;
}

Result<std::optional<std::int32_t>> HostLogits::single_row_argmax() const {
  if (rows != 1) return fail(fmt::format("expected single-row logits for argmax, got {} rows", rows));
  // The empty optional is a success, distinct from the failure for a wrong row count.
  if (features::is_set(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX)) return std::optional<std::int32_t>{};
  if (argmax && !argmax->empty()) return std::optional<std::int32_t>{argmax->front()};
  return std::optional<std::int32_t>{};
}

Result<std::vector<float>> HostLogits::single_row_values() const {
  if (rows != 1) return fail(fmt::format("expected single-row logits, got {} rows", rows));
  if (!values.empty()) return values;
  if (!buffer) return fail("lazy host logits row has no backing buffer");
  std::uint64_t first;
  // Counted in floats, not bytes: row_offset 5 with row_len 1000 starts at 5000.
  if (__builtin_mul_overflow(row_offset, row_len, &first)) return fail("lazy host logits row offset overflow");
  return buffer->read_f32_vec(first, row_len);
}

}  // namespace vorel_metal::text
