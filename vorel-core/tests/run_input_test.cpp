/*
 * Checks how a model argument is turned into a weights directory. A single component is tried as a
 * name under torvamel/weights in HOME, then as a size matched against the directory names there;
 * longer paths are used as given. The tests build small directory trees in a temporary home and
 * point HOME at it. HOME and the working directory belong to the whole process, so the tests put
 * them back, and cases that change them cannot run in parallel threads.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/run_input.h"

namespace vorel_core::run_input {
namespace {

namespace fs = std::filesystem;
namespace bw = zov_bundle_writer;

// HOME points at a scratch directory for the test's lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    // An unset HOME is restored as unset, not as an empty string.
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

fs::path make_bundle(const fs::path& dir) {
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is on disk before any
  // lookup. The one-byte content suffices because resolving does not parse the model.
  std::ofstream(dir / "model.safetensors") << "x";
  return dir;
}

TEST(ResolveModelSizeToDir, SizeSpecs) {
  struct Case {
    std::string label;
    std::vector<std::string> bundles;  // directories with model.safetensors under the root
    std::vector<std::string> empty;    // directories without it
    std::string model;
    std::string expected;  // directory name under the root, or the whole message ("{root}")
  };
  // A size "1.7b-tq4" splits into size and text format because "tq" follows the dash; "foo-bar"
  // stays whole and gets the default tq6. Among matches the greatest name wins: after "audio-",
  // "rev2" sorts above "a" and "a" above "0.6b". By that order "mp" and "z" would win as well, so
  // their cases prove the exclusions. In the overlap case the 24-character prefix and 6-character
  // "-audio" would share letters of a 24-character name, which must not count as a match.
  const std::vector<Case> cases = {
      {"plain", {"tq6_1s-text-tq4_1s-audio-0.6b", "tq6_1s-text-tq4_1s-audio-1.7b"}, {}, "0.6b",
       "tq6_1s-text-tq4_1s-audio-0.6b"},
      {"-mp excluded", {"tq6_1s-text-tq4_1s-audio-0.6b", "tq6_1s-text-tq4_1s-audio-mp-0.6b"}, {}, "0.6b",
       "tq6_1s-text-tq4_1s-audio-0.6b"},
      {"only -mp", {"tq6_1s-text-tq4_1s-audio-mp-0.6b"}, {}, "0.6b",
       "no packed weight dir under {root} matched `tq6_1s-text-tq4_1s-audio*-0.6b` for model = 0.6b"},
      {"-experimental excluded", {"tq6_1s-text-tq4_1s-audio-experimental-0.6b"}, {}, "0.6b",
       "no packed weight dir under {root} matched `tq6_1s-text-tq4_1s-audio*-0.6b` for model = 0.6b"},
      {"greatest wins", {"tq6_1s-text-tq4_1s-audio-0.6b", "tq6_1s-text-tq4_1s-audio-rev2-0.6b", "tq6_1s-text-tq4_1s-audio-a-0.6b"},
       {}, "0.6b", "tq6_1s-text-tq4_1s-audio-rev2-0.6b"},
      {"without model file", {"tq6_1s-text-tq4_1s-audio-0.6b"}, {"tq6_1s-text-tq4_1s-audio-z-0.6b"}, "0.6b",
       "tq6_1s-text-tq4_1s-audio-0.6b"},
      {"text format", {"tq6_1s-text-tq4_1s-audio-1.7b", "tq4_1s-text-tq4_1s-audio-1.7b"}, {}, "1.7b-tq4",
       "tq4_1s-text-tq4_1s-audio-1.7b"},
      {"bare tq", {"tq_1s-text-tq4_1s-audio-0.6b"}, {}, "0.6b-tq", "tq_1s-text-tq4_1s-audio-0.6b"},
      {"no tq after dash", {"tq6_1s-text-tq4_1s-audio-foo-bar"}, {}, "foo-bar", "tq6_1s-text-tq4_1s-audio-foo-bar"},
      {"prefix and suffix overlap", {"tq6_1s-text-tq4_1s-audio"}, {}, "audio",
       "no packed weight dir under {root} matched `tq6_1s-text-tq4_1s-audio*-audio` for model = audio"},
      {"direct name under root", {"0.6b", "tq6_1s-text-tq4_1s-audio-0.6b"}, {}, "0.6b", "0.6b"},
      {"direct name without model file", {"tq6_1s-text-tq4_1s-audio-0.6b"}, {"0.6b"}, "0.6b",
       "tq6_1s-text-tq4_1s-audio-0.6b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bw::TempDir home;
    // Declared after `home`, so it is destroyed first and HOME is restored before the directory is
    // deleted.
    ScopedHome scoped(home.path());
    const fs::path root = home.path() / "torvamel/weights";
    fs::create_directories(root);
    for (const auto& b : c.bundles) make_bundle(root / b);
    for (const auto& e : c.empty) fs::create_directories(root / e);
    auto dir = resolve_model_size_to_dir(c.model);
    // The wording of the expected text selects the branch: directory names in the table never
    // start with "no packed".
    if (c.expected.starts_with("no packed")) {
      ASSERT_FALSE(dir);
      std::string expected = c.expected;
      expected.replace(expected.find("{root}"), 6, root.string());
      EXPECT_EQ(dir.error().what(), expected);
    } else {
      ASSERT_TRUE(dir) << dir.error().what();
      EXPECT_EQ(*dir, root / c.expected);
    }
  }
}

TEST(ResolveModelSizeToDir, PathsAndFailures) {
  bw::TempDir home;
  ScopedHome scoped(home.path());
  const fs::path root = home.path() / "torvamel/weights";

  // The root does not exist yet.
  auto unlisted = resolve_model_size_to_dir("0.6b");
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(unlisted.error().what().starts_with("read weights dir " + root.string() + ": ")) << unlisted.error().what();

  // An absolute path is taken as is, even outside the root.
  const fs::path elsewhere = make_bundle(home.path() / "elsewhere");
  auto absolute = resolve_model_size_to_dir(elsewhere.string());
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, elsewhere);

  // Two components are relative to the working directory, not to the root.
  make_bundle(root / "local");
  // A "local" bundle exists both here and under the root, so the returned path shows which was
  // chosen.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(home.path());
  make_bundle(home.path() / "local");
  auto relative = resolve_model_size_to_dir("./local");
  // Restored before the assertion, which returns from the test on failure and would leave the
  // process inside a directory about to be deleted.
  fs::current_path(old_cwd);
  ASSERT_TRUE(relative) << relative.error().what();
  EXPECT_EQ(*relative, fs::path("./local"));
  // One component (a trailing separator adds none) is under the root.
  auto under_root = resolve_model_size_to_dir("local/");
  ASSERT_TRUE(under_root);
  EXPECT_EQ(*under_root, root / "local/");

  // A link to a bundle directory is not a listing candidate.
  fs::create_directory_symlink(elsewhere, root / "tq6_1s-text-tq4_1s-audio-0.6b");
  auto link = resolve_model_size_to_dir("0.6b");
  EXPECT_FALSE(link);

  ::unsetenv("HOME");
  // Without HOME there is no root to search; ScopedHome still restores the earlier value at the
  // end.
  auto no_home = resolve_model_size_to_dir("0.6b");
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().what(), "HOME not set; cannot resolve `model = 0.6b`");
}

}  // namespace
}  // namespace vorel_core::run_input
