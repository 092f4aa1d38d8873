// Model directory resolution: a bundle path, a bundle name under the weights root
// ($HOME/torvamel/weights) or a size spec such as "0.6b" or "1.7b-tq4".
#pragma once

#include <filesystem>
#include <string_view>

#include "vorel-core/src/result.h"

namespace vorel_core::run_input {

inline constexpr const char* WEIGHTS_ROOT = "torvamel/weights";

Result<std::filesystem::path> resolve_model_size_to_dir(std::string_view model);

}  // namespace vorel_core::run_input
