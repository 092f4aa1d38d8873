/*
 * Parses the command line and carries out one transcription through the library. run decodes the
 * whole input, opens the link, shakes hands, asks which downloads the model needs and fetches them
 * if told to, then loads the engine and creates a session. The samples are fed chunk by chunk,
 * each call waiting for its reply, before finish_session gives the final text. Transcript and
 * summary go to standard output, progress to standard error. Each step returns its failure at
 * once.
 */
#include "tools/zov_host/src/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <thread>

#include "tools/zov_host/src/client.h"
#include "tools/zov_host/src/download.h"
#include "tools/zov_host/src/wav.h"

namespace zov_host {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = kSampleRate / 10;  // 100 ms

constexpr const char* kUsage =
    "usage: zov-host [--library PATH] [--model SIZE] [--cache-dir DIR] [--download] [--model-dir DIR] "
    "[--language LANG] [--realtime] [--timeout SECONDS] WAV|-";

std::string default_library() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A name without a slash makes dlopen look through its own search path.
  if (ec) return "libzov_ffi.so";
  // build/<preset>/tools/zov_host/zov-host -> build/<preset>/lib/libzov_ffi.so
  return (exe.parent_path().parent_path().parent_path() / "lib" / "libzov_ffi.so").string();
}

HostResult<std::vector<std::uint8_t>> read_input(const std::string& input) {
  std::vector<std::uint8_t> bytes;
  if (input == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return bytes;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) return host_fail(Failure::Input, fmt::format("cannot read {}", input));
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return bytes;
}

}  // namespace

HostResult<Options> parse_options(int argc, char** argv) {
  Options o;
  o.library = default_library();
  bool have_input = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument by advancing the loop's own index, so the loop does not see it
    // again. Whatever follows is the value: "--model --download" sets the model to "--download".
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--download") {
      o.download = true;
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--library" || a == "--model" || a == "--cache-dir" || a == "--model-dir" || a == "--language" ||
               a == "--timeout") {
      if (!(v = value())) return host_fail(Failure::Usage, fmt::format("{} needs a value\n{}", a, kUsage));
      if (a == "--library") o.library = *v;
      if (a == "--model") o.model = *v;
      if (a == "--cache-dir") o.cache_dir = *v;
      if (a == "--model-dir") o.model_dir = *v;
      if (a == "--language") o.language = *v;
      if (a == "--timeout") {
        char* end = nullptr;
        // The whole text must be a number from 1 to 86400: "10s" stops at the "s" and is refused.
        // A number too large for long is clamped by strtol and so fails the upper limit, which
        // also keeps the cast to int in range.
        const long t = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || t <= 0 || t > 86400) {
          return host_fail(Failure::Usage, fmt::format("invalid --timeout {}", *v));
        }
        o.timeout_seconds = static_cast<int>(t);
      }
    } else if ((a.starts_with("--") && a != "-") || have_input) {
      return host_fail(Failure::Usage, fmt::format("unexpected argument {}\n{}", a, kUsage));
    } else {
      // A lone "-" ends up here because it does not start with "--". So does a word with one dash
      // such as "-x", which is then taken as a file name.
      o.input = std::string(a);
      have_input = true;
    }
  }
  if (!have_input) return host_fail(Failure::Usage, kUsage);
  if (o.download && o.cache_dir.empty()) return host_fail(Failure::Usage, "--download needs --cache-dir");
  return o;
}

HostResult<void> run(const Options& o) {
  // Input is read and decoded before the library is touched, so a bad file fails without loading
  // it.
  auto bytes = read_input(o.input);
  if (!bytes) return vorel_core::Unexpected(std::move(bytes).error());
  auto samples = read_wav(*bytes, o.input == "-" ? "standard input" : o.input);
  if (!samples) return host_fail(Failure::Input, samples.error().what());

  // The library reads its environment from its own threads: set before it is loaded.
  if (o.model_dir && setenv("ZOV_ASR_MODEL_DIR", o.model_dir->c_str(), 1) != 0) {
    return host_fail(Failure::Usage, "cannot set ZOV_ASR_MODEL_DIR");
  }
  HostLink& link = HostLink::process();
  if (auto opened = link.open(o.library); !opened) return opened;
  ZovClient client(link, std::chrono::seconds(o.timeout_seconds));
  if (auto shaken = client.handshake(); !shaken) return shaken;
  // From here on every way out ends the session with the host's closing message.
  struct Closer {
    // Declared after the client and so destroyed before it, which keeps this reference valid in
    // the destructor. A failed handshake returns earlier and does not pass through here.
    ZovClient& c;
    ~Closer() { c.close("host closing"); }
  } closer{client};

  auto downloads = client.call<std::vector<zov_types::RepoDownload>>("required_downloads", o.model);
  if (!downloads) return vorel_core::Unexpected(std::move(downloads).error());
  for (const auto& d : *downloads) {
    fmt::print(stderr, "zov-host: model {} is {} ({} files, local directory {})\n", o.model, d.repo_id, d.files.size(),
               d.local_dir);
  }
  if (o.download) {
    // Comes before load_engine, which is given the same cache directory.
    if (auto fetched = download_all(*downloads, o.cache_dir); !fetched) return fetched;
  }
  auto loaded = client.call<bool>("load_engine", o.model, o.cache_dir);
  if (!loaded) return vorel_core::Unexpected(std::move(loaded).error());
  zov_types::SessionConfig config;
  config.language = o.language;
  auto session = client.call<std::string>("create_session", config);
  if (!session) return vorel_core::Unexpected(std::move(session).error());

  const bool terminal = isatty(STDERR_FILENO) == 1;
  const double audio_seconds = static_cast<double>(samples->size()) / kSampleRate;
  const auto start = std::chrono::steady_clock::now();
  std::string shown;
  for (std::size_t at = 0; at < samples->size(); at += kChunk) {
    // The last chunk may be shorter: at 16 kHz, 4000 samples go out as 1600, 1600 and 800.
    const std::size_t end = std::min(samples->size(), at + kChunk);
    if (o.realtime) {
      // The deadline is counted from the start and not from the previous chunk, so time spent in
      // calls does not add up as drift. At 16 kHz, sample 1600 is due after 100000 microseconds.
      // When feeding has fallen behind, the deadline is past and there is no sleep.
      std::this_thread::sleep_until(start + std::chrono::microseconds(at * 1000000 / kSampleRate));
    }
    std::vector<float> chunk(samples->begin() + static_cast<long>(at), samples->begin() + static_cast<long>(end));
    auto fed = client.call<std::optional<zov_types::FeedResult>>("feed", *session, chunk);
    if (!fed) return vorel_core::Unexpected(std::move(fed).error());
    // A reply may carry no result, and a result may repeat the text already shown; neither prints
    // a line. As shown starts empty, an empty first text prints nothing either.
    if (*fed && (*fed)->text != shown) {
      shown = (*fed)->text;
      // Returns to the first column and erases the progress line, so the transcript does not land
      // behind it when both streams share a terminal.
      if (terminal) fmt::print(stderr, "\r\033[K");
      fmt::print("{}\n", shown);
      // Standard output is usually fully buffered when piped; flushing lets a reader see each new
      // text as it comes.
      std::fflush(stdout);
    }
    if (terminal) {
      fmt::print(stderr, "\r\033[K[{:6.1f} s / {:.1f} s]", static_cast<double>(end) / kSampleRate, audio_seconds);
    }
  }
  if (terminal) fmt::print(stderr, "\r\033[K");
  auto final_result = client.call<zov_types::FeedResult>("finish_session", *session);
  if (!final_result) return vorel_core::Unexpected(std::move(final_result).error());
  // Covers the feeding and finish_session but not the loading of the engine. With realtime on it
  // includes the sleeps. 10 s of audio handled in 2.5 s gives a factor of 0.250; empty audio
  // prints 0 to avoid dividing by zero.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto stats = client.call<zov_types::EngineStats>("get_stats");
  if (!stats) return vorel_core::Unexpected(std::move(stats).error());

  fmt::print("text: {}\n", final_result->text);
  fmt::print("language: {}\n", final_result->detected_language.empty() ? "-" : final_result->detected_language);
  fmt::print("audio: {:.2f} s, wall: {:.2f} s, real-time factor: {:.3f}\n", audio_seconds, wall,
             audio_seconds > 0 ? wall / audio_seconds : 0.0);
  fmt::print("stats: cpu {:.1f} %, gpu {:.1f} %, gpu memory {:.1f} MiB, resident {:.1f} MiB\n", stats->cpu_percent,
             stats->gpu_percent, stats->vram_used_mb, stats->ram_used_mb);
  return {};
}

}  // namespace zov_host
