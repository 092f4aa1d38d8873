// The downloader against a local HTTP server (serve_files.py) over <repo_id>/resolve/<rev>/<file>.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "tools/zov_host/src/download.h"

namespace zov_host {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for a missing file as well as for an empty one; `TearDown` relies on this
// when no pid file was written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories first and replaces earlier content, so tests can add hub files at
// any depth.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets its own server process, hub tree and cache. `SetUp` starts the server, points
// `manifest` at it and fills the hub with one small file per entry of `manifest.small.files`;
// tests then alter copies of the manifest or files of the hub before calling `download_all`.
class LocalHub : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path port_file = root.path() / ".port";
    // The trailing `&` leaves the server running after the shell returns, and `$!` saves its
    // process id for `TearDown`. The status checked below is therefore that of the shell, not of
    // the server.
    const std::string command = std::string(ZOV_PYTHON) + " " + ZOV_SOURCE_DIR "/tools/zov_host/tests/serve_files.py '" +
                                (root.path() / "hub").string() + "' '" + port_file.string() + "' & echo $! > '" +
                                (root.path() / ".pid").string() + "'";
    fs::create_directories(root.path() / "hub");
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The server's start shows only through its port file, so this polls for at most 200 × 25 ms =
    // 5 s.
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(port_file));
    manifest = zov_types::builtin_manifest();
    manifest.hub_base = "http://127.0.0.1:" + slurp(port_file) + "/";
    manifest.small.revision = std::string(40, 'c');
    for (const auto& f : manifest.small.files) {
      write(hub_file(f.name), "contents of " + f.name);
    }
  }
  void TearDown() override {
    // googletest calls this even after a failed assertion in `SetUp`, when the pid file may not
    // exist.
    const std::string pid = slurp(root.path() / ".pid");
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
  }
  fs::path hub_file(const std::string& name) const {
    return root.path() / "hub" / manifest.small.repo_id / "resolve" / manifest.small.revision / name;
  }
  fs::path cached(const std::string& name) const { return cache.path() / manifest.small.local_dir / name; }
  // Nothing but the named files in the cache bundle: no temporary file is left behind.
  std::vector<std::string> cache_listing() const {
    std::vector<std::string> names;
    // With the error code, a bundle directory that does not exist yet gives an empty list instead
    // of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache.path() / manifest.small.local_dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  zov_bundle_writer::TempDir root, cache;
  zov_types::ModelManifest manifest;
};

TEST_F(LocalHub, FetchesTheManifestFilesAndVerifiesPins) {
  auto pinned = manifest;
  // One file is pinned by size and another by digest, both taken from the served files, so the two
  // checks must pass here.
  pinned.small.files[0].size = slurp(hub_file("config.json")).size();
  pinned.small.files[1].sha256 = *sha256_file(hub_file("model.safetensors"));
  auto done = download_all(zov_types::required_downloads("0.6b", pinned), cache.path(), pinned);
  ASSERT_TRUE(done) << done.error().text;
  for (const auto& f : manifest.small.files) EXPECT_EQ(slurp(cached(f.name)), "contents of " + f.name);
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));

  // A digest that does not match: refused, and the file never reaches its name.
  fs::remove_all(cache.path() / manifest.small.local_dir);
  pinned.small.files[1].sha256 = std::string(64, '0');
  auto wrong = download_all(zov_types::required_downloads("0.6b", pinned), cache.path(), pinned);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Failure::Download);
  EXPECT_NE(wrong.error().text.find("model.safetensors: SHA-256"), std::string::npos) << wrong.error().text;
  // Files are fetched in manifest order: config.json was already in place when model.safetensors
  // failed, and tokenizer.json was not reached.
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"config.json"}));
}

TEST_F(LocalHub, RefusesEscapingNamesMissingFilesAndShortBodies) {
  // Names that could leave the cache directory are refused before anything is fetched.
  for (const char* bad : {"", ".", "..", "/tmp/x", "a/b"}) {
    auto downloads = zov_types::required_downloads("0.6b", manifest);
    // Separate copies keep the bad directory and the bad file name apart, so each refusal has one
    // cause.
    auto as_dir = downloads;
    as_dir[0].local_dir = bad;
    auto r = download_all(as_dir, cache.path(), manifest);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text.find("refusing the local directory"), std::string::npos) << r.error().text;
    auto as_file = downloads;
    // The bad name is on the third file, so the empty cache checked after the loop also shows that
    // names are checked before the first two files are fetched.
    as_file[0].files[2].name = bad;
    r = download_all(as_file, cache.path(), manifest);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text.find("refusing the file name"), std::string::npos) << r.error().text;
  }
  EXPECT_TRUE(fs::is_empty(cache.path()));

  fs::remove(hub_file("tokenizer.json"));
  auto missing = download_all(zov_types::required_downloads("0.6b", manifest), cache.path(), manifest);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("404"), std::string::npos) << missing.error().text;
  // A failure keeps the files completed before it.
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"config.json", "model.safetensors"}));

  write(hub_file("short.bin"), "half");
  auto downloads = zov_types::required_downloads("0.6b", manifest);
  // The entry gives only a name and an address, no size or digest, so the failure has to come from
  // the transfer itself.
  downloads[0].files = {{"short.bin", manifest.hub_base + manifest.small.repo_id + "/resolve/" + manifest.small.revision + "/short.bin"}};
  auto cut = download_all(downloads, cache.path(), manifest);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Failure::Download);
  // The cache was not cleared since the previous step: the two older files remain and short.bin
  // must not join them.
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"config.json", "model.safetensors"})) << cut.error().text;

  // Without a hub address the manifest's addresses are refused with the setting to make.
  auto unset = zov_types::required_downloads("0.6b");
  // A build whose manifest has a hub address skips this check, as the refusal depends on the
  // address being empty.
  if (zov_types::builtin_manifest().hub_base.empty()) {
    auto r = download_all(unset, cache.path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("ZOV_MODEL_HUB_BASE"), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace zov_host
