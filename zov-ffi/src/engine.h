// Model selection (the manifest itself is zov_types::required_downloads): the model directory that
// `load_engine` loads: ZOV_ASR_MODEL_DIR, else the host's cache directory (its bundle name, under
// "vorel", under "weights"), else the weights root. A cache bundle is used only when every file
// of the manifest is there (with its pinned size, where the manifest pins one).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "zov-ffi/src/worker.h"
#include "zov-types/src/model_manifest.h"

namespace zov_ffi::engine {

// The model directory of `model`, or the failure text.
vorel_core::Expected<std::filesystem::path, std::string> find_model_dir(
    std::string_view model, std::string_view cache_dir,
    const zov_types::ModelManifest& manifest = zov_types::builtin_manifest());

// Finds the directory, loads the model from it and keeps it for the rest of the process.
vorel_core::Expected<LoadedEngine, std::string> load_engine(
    std::string_view model, std::string_view cache_dir,
    const zov_types::ModelManifest& manifest = zov_types::builtin_manifest());

}  // namespace zov_ffi::engine
