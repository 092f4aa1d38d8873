// Model load of the layer-sized bundle: the five memory lines in order with the weight aliasing
// and backend lines, the shared pieces, a pass served by aliased weights after the raw views were
// released and the files removed (equal to a pass over a checkpoint that kept them), an audio
// directory equal to the weights directory loaded once, and the refusals with their context.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/tests/session_model_support.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::LineSink;
using model::tq1s_metal::test::ok;
namespace buffers = model::tq1s_metal::buffers;

vorel_config::ModelLoadOptions options_for(const std::filesystem::path& dir) {
  vorel_config::ModelLoadOptions o;
  o.weights_dir = dir;
  return o;
}

// The stage, resident and virtual MiB of a "mem-stage" line with all six fields, in order.
std::optional<std::tuple<std::string, double, double>> mem_stage(const std::string& line) {
  const std::string head = "zov_asr_session::mem|info|mem-stage stage=";
  const std::size_t rss = line.find(" rss_mib="), vsz = line.find(" vsz_mib="), cmd = line.find(" cmdbufs="),
                    entries = line.find(" scratch_entries="), mib = line.find(" scratch_mib=");
  if (!line.starts_with(head) || rss == std::string::npos || !(rss < vsz && vsz < cmd && cmd < entries && entries < mib &&
                                                               mib != std::string::npos)) {
    return std::nullopt;
  }
  return std::tuple(line.substr(head.size(), rss - head.size()), std::stod(line.substr(rss + 9)),
                    std::stod(line.substr(vsz + 9)));
}

std::vector<float> pass_logits(const text::TextModel& m, const std::vector<std::uint32_t>& ids) {
  text::StreamingKvCache cache = test::new_cache(m, 16);
  const std::vector<VisibleRange> ranges{{0, ids.size()}};
  const StreamingLogits logits =
      ok(masked_token_pass(vorel_config::SessionConfig{}, m, cache, ids, 0, ranges, ids.size() - 1));
  return ok(logits.single_row_values());
}

TEST(SessionModel, LoadsTheBundle) {
  zov_bundle_writer::TempDir dir;
  ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), test::layer_sized_bundle()));
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  const std::uint64_t uploads_before = buffers::NO_COPY_UPLOADS.load();
  std::shared_ptr<const Model> model = ok(Model::load(dir.path(), options_for(dir.path())));
  vorel_core::log::remove_sink(sink);

  std::vector<std::string> stages, order;
  for (const std::string& line : sink->lines()) {
    if (const auto m = mem_stage(line)) {
      const auto& [stage, rss, vsz] = *m;
      stages.push_back(stage);
      order.push_back("mem");
      EXPECT_GT(rss, 0.0) << line;
      EXPECT_GE(vsz, rss) << line;
    } else if (line.starts_with("zov_asr_session::tq|info|tq-weight no-copy: ")) {
      order.push_back("no-copy");
    } else if (line == "zov_asr_session::load|info|audio backend: metal (MetalBackedAudioEncoder)") {
      order.push_back("backend");
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"startup", "after checkpoint load", "after audio encoder build",
                                              "after text model build", "after checkpoint drop"}));
  EXPECT_EQ(order, (std::vector<std::string>{"mem", "mem", "no-copy", "backend", "mem", "no-copy", "mem", "mem"}));
  EXPECT_GT(buffers::NO_COPY_UPLOADS.load(), uploads_before);

  EXPECT_EQ(model->mel.n_mels(), 32u);
  EXPECT_EQ(model->mel.n_fft(), 400u);
  EXPECT_EQ(model->audio_window_mel_frames, 800u);
  EXPECT_EQ(model->audio_encoder->n_window_infer(), 800u);
  EXPECT_EQ(ok(model->tokenizer.decode(ok(model->prompt_builder.tokenize("hello world")), true)), "hello world");

  // A checkpoint that keeps its raw views serves the reference pass; the loaded model's weights
  // alias the files that are removed now.
  model::CheckpointLoadOptions load;
  load.skip_audio_tower = true;
  const model::Checkpoint kept = ok(model::Checkpoint::load_dir_with_options(dir.path(), load));
  const text::TextModel reference = ok(kept.build_text_model_strict_metal());
  std::filesystem::remove_all(dir.path());
  const std::vector<std::uint32_t> ids = test::random_ids(5, 3);
  EXPECT_TRUE(pass_logits(model->text_model, ids) == pass_logits(reference, ids));
}

TEST(SessionModel, AudioDirectoryEqualToTheWeightsIsLoadedOnce) {
  zov_bundle_writer::TempDir dir;
  ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), test::layer_sized_bundle()));
  const auto uploads_of = [&](std::optional<std::filesystem::path> audio) {
    vorel_config::ModelLoadOptions o = options_for(dir.path());
    o.audio_weights_dir = std::move(audio);
    const std::uint64_t before = buffers::NO_COPY_UPLOADS.load();
    ok(Model::load(dir.path(), o));
    return buffers::NO_COPY_UPLOADS.load() - before;
  };
  const std::uint64_t alone = uploads_of(std::nullopt);
  ASSERT_GT(alone, 0u);
  EXPECT_EQ(uploads_of(dir.path()), alone);
  // The same directory under other bytes is a second checkpoint.
  EXPECT_EQ(uploads_of(dir.path() / "."), 2 * alone);
}

TEST(SessionModel, Refusals) {
  struct Case {
    std::string dir;
    std::string prefix;
  };
  const Case cases[] = {
      {"/nonexistent/zov-bundle", "load checkpoint from /nonexistent/zov-bundle: "},
      {"/tmp/bad\xff-name", "weights_dir is not valid UTF-8: invalid byte 0xff after \"/tmp/bad\""},
  };
  for (const Case& c : cases) {
    const auto r = Model::load(c.dir, options_for(c.dir));
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_TRUE(r.error().what().starts_with(c.prefix)) << r.error().what();
  }
  zov_bundle_writer::TempDir dir;
  ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), test::layer_sized_bundle()));
  vorel_config::ModelLoadOptions o = options_for(dir.path());
  o.audio_weights_dir = "/nonexistent/zov-audio";
  const auto r = Model::load(dir.path(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().what().starts_with("load audio checkpoint from /nonexistent/zov-audio: ")) << r.error().what();
}

}  // namespace
}  // namespace vorel_metal::session
