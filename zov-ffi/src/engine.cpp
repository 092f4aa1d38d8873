#include "zov-ffi/src/engine.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-core/src/run_input.h"
#include "vorel-core/src/utf8.h"
#include "vorel-runtime/src/loaded_model.h"

namespace zov_ffi::engine {

namespace {

namespace fs = std::filesystem;

// Loaded models live for the rest of the process; this list keeps them reachable from a root.
std::mutex kept_models_lock;
auto* kept_models = new std::vector<const vorel_runtime::LoadedModel*>();

using vorel_core::Unexpected;

spdlog::logger* logger() {
  static spdlog::logger* const l = vorel_core::log::get("zov_ffi::engine").get();  // the registry keeps it past exit
  return l;
}

// The file-system metadata of the path can be read (links followed, any file type).
bool contains(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  static_cast<void>(fs::status(dir / name, ec));
  return !ec;
}

// A cache bundle is complete when every manifest file is present with its pinned size.
vorel_core::Expected<void, std::string> check_complete(const fs::path& dir, const zov_types::ManifestModel& m) {
  for (const zov_types::ManifestFile& f : m.files) {
    if (!contains(dir, f.name)) {
      return Unexpected(fmt::format("model bundle {} is incomplete: {} is missing", dir.string(), f.name));
    }
    if (f.size) {
      std::error_code ec;
      const auto size = fs::file_size(dir / f.name, ec);
      if (ec || size != *f.size) {
        return Unexpected(fmt::format("model bundle {} is incomplete: {} has {} bytes, the manifest pins {}",
                                      dir.string(), f.name, ec ? 0 : size, *f.size));
      }
    }
  }
  return {};
}

}  // namespace

vorel_core::Expected<fs::path, std::string> find_model_dir(std::string_view model, std::string_view cache_dir,
                                                           const zov_types::ModelManifest& manifest) {
  // The user's own directory: only its marker file is checked.
  if (const char* env = std::getenv("ZOV_ASR_MODEL_DIR"); env != nullptr && vorel_core::is_valid_utf8(env)) {
    const fs::path dir(env);
    if (!contains(dir, zov_types::kBundleMarker)) {
      return Unexpected(fmt::format("ZOV_ASR_MODEL_DIR={} does not contain model.safetensors", dir.string()));
    }
    return dir;
  }
  const zov_types::ManifestModel& m = zov_types::select_model(model, manifest);
  const fs::path cache(cache_dir);
  for (const fs::path& dir : {cache / m.local_dir, cache / "vorel" / m.local_dir, cache / "weights" / m.local_dir}) {
    if (!contains(dir, zov_types::kBundleMarker)) continue;
    if (auto complete = check_complete(dir, m); !complete) return Unexpected(std::move(complete).error());
    return dir;
  }
  // The weights root is the user's own, like ZOV_ASR_MODEL_DIR.
  if (auto by_name = vorel_core::run_input::resolve_model_size_to_dir(m.local_dir)) return *by_name;
  auto by_selector = vorel_core::run_input::resolve_model_size_to_dir(model);
  if (by_selector) return *by_selector;
  return Unexpected(fmt::format("no Vorel packed model found; set ZOV_ASR_MODEL_DIR or install {} under {} ({})",
                                m.local_dir, cache.string(), by_selector.error().what()));
}

vorel_core::Expected<LoadedEngine, std::string> load_engine(std::string_view model, std::string_view cache_dir,
                                                            const zov_types::ModelManifest& manifest) {
  auto dir = find_model_dir(model, cache_dir, manifest);
  if (!dir) return Unexpected(std::move(dir).error());
  logger()->info("vorel-backend load_engine: model={}", dir->string());
  vorel_config::ModelLoadOptions options;
  options.weights_dir = *dir;
  auto loaded = vorel_runtime::LoadedModel::load(std::move(options));
  if (!loaded) return Unexpected(fmt::format("load Vorel model from {}: {}", dir->string(), loaded.error().what()));
  // Kept for the rest of the process: sessions and the worker refer to it.
  const auto* kept = new vorel_runtime::LoadedModel(std::move(*loaded));
  {
    const std::lock_guard lock(kept_models_lock);
    kept_models->push_back(kept);
  }
  return LoadedEngine{dir->string(), kept};
}

}  // namespace zov_ffi::engine
