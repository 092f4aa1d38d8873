// The loaded model as the engine service holds it: the CUDA choice refused before anything is read,
// a load failure in its context, sessions from the service's configuration, the scheduler-v4 switch
// refused and a creation failure in the "create Metal session" context.
#include "vorel-runtime/src/loaded_model.h"

#include <gtest/gtest.h>

#include "vorel-metal/tests/session_model_support.h"

namespace vorel_runtime {
namespace {

using vorel_metal::model::tq1s_metal::test::ok;

// Both loads use the same missing directory. The first still reports the backend, which shows that
// the CUDA check comes before any attempt to read the path.
TEST(LoadedModel, RefusesCudaAndReportsLoadFailures) {
  vorel_config::ModelLoadOptions cuda;
  cuda.weights_dir = "/nonexistent/zov-bundle";
  cuda.backend = vorel_config::ModelBackend::Cuda;
  const auto refused = LoadedModel::load(cuda);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "CUDA backend is only available on Linux");

  // The backend keeps its default here, so the load gets past the CUDA check and fails on the
  // directory.
  vorel_config::ModelLoadOptions metal;
  metal.weights_dir = "/nonexistent/zov-bundle";
  const auto missing = LoadedModel::load(metal);
  ASSERT_FALSE(missing.has_value());
  // Only the two nested context prefixes are compared, outer one first; the underlying cause after
  // them is left open.
  EXPECT_TRUE(missing.error().what().starts_with(
      "load Metal model from /nonexistent/zov-bundle: load checkpoint from /nonexistent/zov-bundle: "))
      << missing.error().what();
}

// Loads a tiny bundle once, then uses the same model for working sessions and for refused ones.
TEST(LoadedModel, HandsOutSessions) {
  zov_bundle_writer::TempDir dir;
  ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), vorel_metal::session::test::layer_sized_bundle()));
  vorel_config::ModelLoadOptions options;
  options.weights_dir = dir.path();
  const LoadedModel loaded = ok(LoadedModel::load(options));

  const vorel_config::SessionConfig service = vorel_metal::session::test::service_config();
  std::unique_ptr<vorel_metal::session::Session> session = ok(loaded.new_session(service));
  EXPECT_EQ(session->sample_rate(), 16000u);
  // 100 samples at 16000 Hz are 6.25 ms of silence, enough to show that the session accepts audio.
  ok(session->push_pcm(std::vector<float>(100, 0.0f)));
  // Created while the first session is still alive, so the two exist side by side over one model.
  std::unique_ptr<vorel_metal::session::Session> second = ok(loaded.new_session(service));
  EXPECT_NE(second.get(), session.get());

  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(vorel_config::SessionConfig&);
    std::string message;
  };
  // The first message has no context prefix, as that switch is refused before session creation;
  // the other two come from the creation itself. The last case replaces the whole configuration,
  // showing that the plain defaults are not accepted for this session.
  const Case cases[] = {
      {[](vorel_config::SessionConfig& c) { c.scheduler_v4_session_enabled = true; },
       "scheduler_v4_session_enabled is disabled: scheduler-v4 is not a working session path until "
       "F-v4-range-native-layout-boundary is implemented as the five-region ring-native layout"},
      {[](vorel_config::SessionConfig& c) { c.scheduler_pulse_ms = 0; },
       "create Metal session: scheduler_pulse_ms must be > 0"},
      {[](vorel_config::SessionConfig& c) { c = vorel_config::SessionConfig::defaults(); },
       "create Metal session: decoder_audio_context_encoder_windows > 1 requires audio_encoder_kv_cache_enabled=true; "
       "uncached audio encoder output is only valid for a single decoder audio window"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    vorel_config::SessionConfig config = service;
    c.edit(config);
    const auto r = loaded.new_session(config);
    // Must be an ASSERT, since the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().what(), c.message);
  }
}

}  // namespace
}  // namespace vorel_runtime
