/*
 * Checks how a model selector becomes download URLs, how it becomes a directory on disk, and what
 * a failed load reports. The tests build throwaway directory trees of one-byte files and steer the
 * search through two environment variables, so no network or real model is needed. Environment
 * variables belong to the whole process, so each change is held by a scope object that undoes it
 * before the next case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "zov-ffi/src/engine.h"

namespace zov_ffi::engine {
namespace {

namespace fs = std::filesystem;
using zov_types::ModelManifest;

// Keeps the built-in repository and directory names but gives the two models different revisions,
// so a URL built from the wrong model's revision fails the comparison.
ModelManifest test_manifest() {
  ModelManifest m = zov_types::builtin_manifest();
  m.hub_base = "http://hub.test/";
  m.small.revision = std::string(40, 'a');
  m.large.revision = std::string(40, 'b');
  return m;
}

// Sets an environment variable for one scope, restoring the old value.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to empty; the search treats these two
  // differently.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Not copied, so the name must outlive the object; string literals do.
  const char* name_;
  // Empty when the variable was unset before, which the destructor restores as unset and not as
  // "".
  std::optional<std::string> old_;
};

// The temporary stream closes at the end of its statement, so the content is on disk when this
// returns. The default content makes a file of exactly 1 byte.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

void bundle(const fs::path& dir) {
  for (auto name : zov_types::kBundleFiles) touch(dir / name);
}

TEST(EngineManifest, RequiredDownloadsBySelector) {
  const ModelManifest m = test_manifest();
  struct Case {
    const char* selector;
    bool small;
  };
  // Only the exact text "0.6b" picks the small model; a capital B, a leading space or an empty
  // selector gives the large one.
  for (const Case c : {Case{"0.6b", true}, Case{"1.7b", false}, Case{"large", false}, Case{"", false}, Case{"0.6B", false},
                       Case{" 0.6b", false}}) {
    const auto d = zov_types::required_downloads(c.selector, m);
    ASSERT_EQ(d.size(), 1u) << c.selector;
    const auto& want = c.small ? m.small : m.large;
    EXPECT_EQ(d[0].repo_id, want.repo_id) << c.selector;
    EXPECT_EQ(d[0].local_dir, want.local_dir) << c.selector;
    ASSERT_EQ(d[0].files.size(), 3u);
    const char* names[] = {"config.json", "model.safetensors", "tokenizer.json"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(d[0].files[i].name, names[i]);
      EXPECT_EQ(d[0].files[i].url, "http://hub.test/" + want.repo_id + "/resolve/" + want.revision + "/" + names[i]);
    }
  }
  EXPECT_EQ(zov_types::required_downloads("0.6b", m)[0].repo_id, "torvamel/qwen3-asr-0.6b-tq6_1s-text-tq4_1s-audio");
  EXPECT_EQ(zov_types::required_downloads("1.7b", m)[0].local_dir, "tq6_1s-text-tq4_1s-audio-1.7b");
  EXPECT_EQ(zov_types::required_downloads("1.7b", m)[0].local_dir.size(), 29u);
}

TEST(EngineModelDir, SearchOrderAndRefusals) {
  zov_bundle_writer::TempDir home, cache;
  const ScopedEnv no_dir("ZOV_ASR_MODEL_DIR", nullptr);
  // An empty home keeps weights installed on the developer's machine from satisfying the search.
  const ScopedEnv home_env("HOME", home.path().c_str());
  const ModelManifest m = test_manifest();
  const std::string small = m.small.local_dir;
  const std::string cache_dir = cache.path().string();

  // Nothing anywhere: the message names the bundle and the cache directory as passed.
  auto none = find_model_dir("0.6b", cache_dir, m);
  ASSERT_FALSE(none);
  // rfind with position 0 tests for a prefix; the text after the parenthesis is left open.
  EXPECT_EQ(none.error().rfind("no Vorel packed model found; set ZOV_ASR_MODEL_DIR or install " + small + " under " +
                                   cache_dir + " (",
                               0),
            0u)
      << none.error();

  // "weights", then "vorel", then the name itself: the first in that order wins.
  bundle(cache.path() / "weights" / small);
  EXPECT_EQ(*find_model_dir("0.6b", cache_dir, m), cache.path() / "weights" / small);
  // Each bundle added from here outranks those already present: the cache's own subdirectory is
  // tried first, then "vorel", then "weights".
  bundle(cache.path() / "vorel" / small);
  EXPECT_EQ(*find_model_dir("0.6b", cache_dir, m), cache.path() / "vorel" / small);
  bundle(cache.path() / small);
  EXPECT_EQ(*find_model_dir("0.6b", cache_dir, m), cache.path() / small);

  // A cache bundle with a missing file is refused, naming it; a pinned size is checked.
  fs::remove(cache.path() / small / "tokenizer.json");
  // Complete bundles still sit under "vorel" and "weights", yet the search stops at the incomplete
  // one and does not fall through.
  auto partial = find_model_dir("0.6b", cache_dir, m);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "model bundle " + (cache.path() / small).string() + " is incomplete: tokenizer.json is missing");
  touch(cache.path() / small / "tokenizer.json");
  ModelManifest pinned = m;
  // Index 1 is model.safetensors; touch wrote 1 byte, so a pin of 5 must fail.
  pinned.small.files[1].size = 5;
  auto short_file = find_model_dir("0.6b", cache_dir, pinned);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error(), "model bundle " + (cache.path() / small).string() +
                                    " is incomplete: model.safetensors has 1 bytes, the manifest pins 5");

  // Any other selector looks for the large bundle.
  EXPECT_FALSE(find_model_dir("1.7b-tq4", cache_dir, m));
  bundle(cache.path() / m.large.local_dir);
  EXPECT_EQ(*find_model_dir("1.7b-tq4", cache_dir, m), cache.path() / m.large.local_dir);

  // The weights root under HOME, by bundle name.
  zov_bundle_writer::TempDir other_cache;
  const fs::path root = home.path() / "torvamel" / "weights" / small;
  bundle(root);
  auto from_root = find_model_dir("0.6b", other_cache.path().string(), m);
  ASSERT_TRUE(from_root) << from_root.error();
  EXPECT_EQ(fs::canonical(*from_root), fs::canonical(root));
}

TEST(EngineModelDir, ExplicitDirectoryIsTheOnlyPlaceSearched) {
  zov_bundle_writer::TempDir cache, mine;
  const ModelManifest m = test_manifest();
  // A complete bundle in the cache proves that the refusals below do not fall back to it.
  bundle(cache.path() / m.small.local_dir);
  {
    const ScopedEnv env("ZOV_ASR_MODEL_DIR", mine.path().c_str());
    auto refused = find_model_dir("0.6b", cache.path().string(), m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ZOV_ASR_MODEL_DIR=" + mine.path().string() + " does not contain model.safetensors");
    // Only the marker is checked: the directory is the user's own.
    touch(mine.path() / "model.safetensors");
    EXPECT_EQ(*find_model_dir("0.6b", cache.path().string(), m), mine.path());
  }
  {
    // Set but empty still counts as an explicit directory.
    const ScopedEnv env("ZOV_ASR_MODEL_DIR", "");
    auto empty = find_model_dir("0.6b", cache.path().string(), m);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "ZOV_ASR_MODEL_DIR= does not contain model.safetensors");
  }
  {
    const ScopedEnv env("ZOV_ASR_MODEL_DIR", "\xff\xfe");
    EXPECT_EQ(*find_model_dir("0.6b", cache.path().string(), m), cache.path() / m.small.local_dir) << "not UTF-8: unset";
  }
}

TEST(EngineLoad, ALoadFailureNamesTheDirectory) {
  zov_bundle_writer::TempDir cache;
  const ScopedEnv no_dir("ZOV_ASR_MODEL_DIR", nullptr);
  const ModelManifest m = test_manifest();
  const fs::path dir = cache.path() / m.small.local_dir;
  // One-byte files pass the completeness check, so the error comes from loading and not from the
  // search.
  bundle(dir);  // files that are not a model
  auto loaded = load_engine("0.6b", cache.path().string(), m);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().rfind("load Vorel model from " + dir.string() + ": ", 0), 0u) << loaded.error();
}

}  // namespace
}  // namespace zov_ffi::engine
