// The host program's options and its one run.
#pragma once

#include <optional>
#include <string>

#include "tools/zov_host/src/host_error.h"

namespace zov_host {

struct Options {
  std::string library;  // default: lib/libzov_ffi.so beside the host's own folder
  std::string model = "0.6b";
  std::string cache_dir;
  std::optional<std::string> model_dir;  // becomes ZOV_ASR_MODEL_DIR
  std::string language;
  bool download = false;
  bool realtime = false;
  int timeout_seconds = 600;
  std::string input;  // a WAV file, or "-" for standard input
};

HostResult<Options> parse_options(int argc, char** argv);

// Transcribes the input; the transcript and the summary go to standard output.
HostResult<void> run(const Options& options);

}  // namespace zov_host
