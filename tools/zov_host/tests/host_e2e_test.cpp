// The host program and the library's start-up through the real shared library, one fresh process
// per scenario: zov-host and zov-host-probe run as child processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/bundle_writer/src/bundle_writer.h"

namespace zov_host {
namespace {

namespace fs = std::filesystem;

const std::string kHost = ZOV_BINARY_DIR "/tools/zov_host/zov-host";
const std::string kProbe = ZOV_BINARY_DIR "/tools/zov_host/zov-host-probe";
const std::string kLibrary = ZOV_BINARY_DIR "/lib/libzov_ffi.so";

struct ChildRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command` under sh with `env` (NAME=value words) in a scratch directory.
ChildRun run(const std::string& env, const std::string& command, const fs::path& dir) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const std::string line = "cd '" + dir.string() + "' && env -u ZOV_FFI_LOG_PATH -u SPDLOG_LEVEL -u ZOV_ASR_MODEL_DIR " +
                           env + " " + command + " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(line.c_str());
  ChildRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// A 16 kHz mono PCM16 file of `seconds` of a tone with noise.
void write_wav(const fs::path& path, double seconds, std::uint32_t rate = 16000) {
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream f(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4), u32(36 + 2 * n), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2),
      u16(16), f.write("data", 4), u32(2 * n);
  std::uint32_t state = 1;
  for (std::uint32_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double v = 0.3 * std::sin(2 * M_PI * 220.0 * i / rate) + 0.05 * ((state >> 16) / 65536.0 - 0.5);
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)));
  }
}

// Frame bytes written out by hand: two hex digits per byte, 'text' for its ASCII bytes, blanks
// between; the result is hex digits alone.
std::string hex_frame(std::string_view written) {
  std::string out;
  for (std::size_t at = 0; at < written.size();) {
    if (written[at] == ' ') {
      ++at;
    } else if (written[at] == '\'') {
      const std::size_t end = written.find('\'', at + 1);
      for (std::size_t i = at + 1; i < end; ++i) out += fmt::format("{:02x}", static_cast<unsigned char>(written[i]));
      at = end + 1;
    } else {
      out += written[at++];
    }
  }
  return out;
}

class HostE2e : public ::testing::Test {
 protected:
  zov_bundle_writer::TempDir dir;
  fs::path wav() {
    const fs::path p = dir.path() / "tone.wav";
    if (!fs::exists(p)) write_wav(p, 2.0);
    return p;
  }
  fs::path layer_bundle() {
    const fs::path bundle = dir.path() / "bundle";
    if (!fs::exists(bundle / "model.safetensors")) {
      EXPECT_EQ(run("", ZOV_BINARY_DIR "/tools/bundle_writer/zov-bundle-writer --layer-model " + bundle.string() + " " +
                            ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json",
                    dir.path())
                    .status,
                0);
    }
    return bundle;
  }
  // `text` spoken by espeak-ng as a 16 kHz mono PCM16 WAV, cut to `seconds` when given.
  fs::path speak(const std::string& name, const std::string& text, double seconds = 0) {
    const fs::path raw = dir.path() / (name + ".raw.wav"), out = dir.path() / (name + ".wav");
    const std::string trim = seconds > 0 ? fmt::format(" trim 0 {}", seconds) : "";
    const ChildRun r = run("", "espeak-ng -w '" + raw.string() + "' '" + text + "' && sox '" + raw.string() +
                                   "' -r 16000 -c 1 -b 16 -e signed-integer '" + out.string() + "'" + trim,
                           dir.path());
    EXPECT_EQ(r.status, 0) << "espeak-ng and sox (scripts/setup.sh installs them): " << r.err;
    return out;
  }
};

TEST_F(HostE2e, FailuresReachStderrWithTheirOwnStatus) {
  const fs::path good = wav();
  write_wav(dir.path() / "cd.wav", 0.5, 44100);
  {
    std::ofstream cut(dir.path() / "cut.wav", std::ios::binary);
    const std::string whole = slurp(good);
    cut << whole.substr(0, whole.size() / 2);
  }
  struct Case {
    const char* name;
    std::string command;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"missing library", kHost + " --library " + (dir.path() / "none.so").string() + " " + good.string(), 4,
       "cannot load the library"},
      {"44.1 kHz", kHost + " cd.wav", 3, "44100 Hz; the host reads 16 kHz mono PCM16 or float32 WAV; convert it with: sox cd.wav"},
      {"truncated", kHost + " cut.wav", 3, "truncated WAV: the data chunk declares"},
      {"missing model directory", kHost + " --model-dir " + (dir.path() / "nowhere").string() + " " + good.string(), 9,
       "load_engine failed: ZovError::LoadFailed { message: \"ZOV_ASR_MODEL_DIR=" + (dir.path() / "nowhere").string() +
           " does not contain model.safetensors\" }"},
      {"usage", kHost, 2, "usage: zov-host"},
  };
  for (const Case& c : cases) {
    const ChildRun r = run("", c.command, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(HostE2e, TranscribesThroughTheLibrary) {
  const fs::path bundle = layer_bundle();
  const ChildRun r = run("ZOV_FFI_LOG_PATH=" + (dir.path() / "log").string(),
                    kHost + " --model-dir " + bundle.string() + " " + wav().string(), dir.path());
  const std::string log = slurp(dir.path() / "log");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("text: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("audio: 2.00 s, wall: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("real-time factor: "), std::string::npos) << r.out;
  // The served session's lifecycle (the host exits right after its closing message, so the
  // shut-down lines are the probe's to show).
  for (const char* line : {"zov-ffi: dylib loaded, spawning runtime thread", "zov-ffi: runtime thread started",
                           "zov-ffi: async runtime created", "zov-ffi: waiting for accept",
                           "zov-ffi: accept succeeded, got link", "zov-ffi: backend = vorel-runtime",
                           "zov-ffi: calling acceptor_on + establish",
                           "zov-ffi: session established, waiting for caller close", "vorel-backend load_engine: model="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(HostE2e, TranscribesSpeech) {
  const fs::path speech = speak("speech", "The quick brown fox jumps over the lazy dog. Streaming speech recognition turns "
                                          "audio into text as it arrives.");
  const ChildRun r = run("", kHost + " --model-dir " + layer_bundle().string() + " " + speech.string(), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Each changed text on a line of its own, then the summary.
  const std::size_t summary = r.out.find("text: ");
  ASSERT_NE(summary, std::string::npos) << r.out;
  std::istringstream changes(r.out.substr(0, summary));
  std::size_t lines = 0;
  for (std::string line; std::getline(changes, line);) lines += !line.empty();
  EXPECT_GE(lines, 3u) << r.out;
  EXPECT_GT(r.out.find('\n', summary), summary + 6) << "a final text";
  for (const char* line : {"\nlanguage: ", "\naudio: ", " s, real-time factor: ", "\nstats: cpu "}) {
    EXPECT_NE(r.out.find(line, summary), std::string::npos) << line << "\n" << r.out;
  }
}

// Eight sessions of one served connection fed 100 ms each in turn reply as each one alone did.
// The clips are 0.25-0.46 s, one pulse each, decoded by finish_session while the other sessions
// still take audio: a pulse's step budget follows the session's measured costs of its earlier
// pulses, so only a session's first pulse has the same budget (the step cap) on any machine load.
TEST_F(HostE2e, InterleavedSessionsReplyAsAlone) {
  const char* sentences[] = {"Hello there",           "Seven green apples",   "The train is late",
                             "Open the window please", "Numbers like forty two", "Rain falls on the roof",
                             "She sells sea shells",   "Quiet mornings"};
  std::string wavs;
  for (int i = 0; i < 8; ++i) wavs += fmt::format(" {}", speak(fmt::format("clip{}", i), sentences[i], 0.25 + 0.03 * i).string());
  const ChildRun r = run("ZOV_ASR_MODEL_DIR=" + layer_bundle().string(), kProbe + " sessions " + kLibrary + wavs, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> finals;
  for (int i = 0; i < 8; ++i) {
    const std::string head = fmt::format("session {}: same over ", i);
    const std::size_t at = r.out.find(head);
    EXPECT_NE(at, std::string::npos) << head << "\n" << r.out;
    if (at == std::string::npos) continue;
    const std::size_t final_text = r.out.find("final ", at);
    finals.insert(r.out.substr(final_text, r.out.find('\n', final_text) - final_text));
  }
  EXPECT_GE(finals.size(), 2u) << "the clips give different texts\n" << r.out;
}

// The host leaving main, unloading the library or giving up on the reply while the library's
// worker runs a long feed: each ends at once with its status, without a crash.
TEST_F(HostE2e, EndsDuringAFeed) {
  const fs::path speech = speak("speech", "Streaming speech recognition turns audio into text as it arrives.");
  struct Case {
    const char* mode;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"exit-mid-feed", 0, "leaving main during the feed\n"},
      {"unload-mid-feed", 0, "unloaded during the feed\nfeed after the unload: ok\nget_stats after the unload: ok\n"},
      {"timeout-mid-feed", 6, "feed: no reply within 1 s\n"},
  };
  for (const Case& c : cases) {
    const ChildRun r = run("ZOV_ASR_MODEL_DIR=" + layer_bundle().string(),
                           "timeout 300 " + kProbe + " " + c.mode + " " + kLibrary + " " + speech.string(), dir.path());
    EXPECT_EQ(r.status, c.status) << c.mode << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.mode << ": " << r.out;
  }
}

// The library's answers to frames written out byte by byte: the prologue, a Hello without a
// payload schema, calls with hand-encoded arguments and a frame that is no message.
TEST_F(HostE2e, AnswersLiteralFrames) {
  struct Row {
    const char* what;
    const char* send;    // a leading "- " expects no answer
    const char* answer;  // the answer, or its first bytes when `more`
    bool more = false;
  };
  const std::string correct_save_error =
      "01 00 04 2d 'correction not supported on Vorel backend yet'";  // Err, User, CorrectionError, message
  const std::string correct_save = "00 05 {} 01 00 31000000 " + correct_save_error;
  const std::string first_reply = fmt::format(fmt::runtime(correct_save), "03");
  const std::string second_reply = fmt::format(fmt::runtime(correct_save), "05") + " 00";
  const Row rows[] = {
      {"prologue hello", "'QETH' 09 00 00 00", "'QETA' 09 00 00 00"},
      {"Hello", "a1 65 'Hello' a6 66 'parity' a1 63 'Odd' f6 73 'connection_settings' a3 66 'parity' a1 63 'Odd' f6 "
                "77 'max_concurrent_requests' 18 40 76 'initial_channel_credit' 10 76 'message_payload_schema' 80 "
                "6e 'supports_retry' f4 6a 'resume_key' f6 68 'metadata' 81 a3 63 'key' 6b 'qem-service' 65 'value' "
                "a1 66 'String' 63 'Zov' 65 'flags' 00",
       "a1 6d 'HelloYourself' a5 73 'connection_settings' a3 66 'parity' a1 64 'Even' f6 77 'max_concurrent_requests' "
       "18 40 76 'initial_channel_credit' 10 76 'message_payload_schema'",
       true},
      {"LetsGo", "- a1 66 'LetsGo' f6", "none"},
      {"Ping", "00 08 2a", "00 09 2a"},
      {"Ping, two-byte nonce", "00 08 ac 02", "00 09 ac 02"},
      // Request 1 of method 12345: Err(UnknownMethod), no schemas.
      {"unknown method", "00 05 01 00 b9 60 00 00000000 00", "00 05 01 01 00 02000000 01 01 00"},
      // correct_save (BLAKE3 of "zov.correct-save" as a varint): its result schemas come once.
      {"first correct_save", "00 05 03 00 d5d687c6e5cbf5db04 00 00000000 00", first_reply.c_str(), true},
      {"second correct_save", "00 05 05 00 d5d687c6e5cbf5db04 00 00000000 00", second_reply.c_str()},
      // set_language with one of its two strings: Err(InvalidPayload(...)).
      {"wrong arity", "00 05 07 00 be87ac8cc8a28fef25 00 02000000 01 'x' 00",
       "00 05 07 01 00 33000000 01 02 30 'argument 1: compact: truncated input at offset 2'", true},
      // feed("s", [0.5, -1, 0.25]): Err(User(SessionNotFound { session_id: "s" })).
      {"feed of three samples", "00 05 09 00 9f95e5f698dfb69115 00 0f000000 01 's' 03 0000003f 000080bf 0000803e 00",
       "00 05 09 01 00 05000000 01 00 01 01 's'", true},
      {"payload variant 10", "00 0a", "00 00 34 'compact: variant index 10 out of range (10 variants)'"},
      {"Ping after the protocol error", "- 00 08 01", "none"},
  };
  {
    std::ofstream in(dir.path() / "frames");
    for (const Row& row : rows) {
      const std::string_view send = row.send;
      in << (send.starts_with("- ") ? fmt::format("-{}", hex_frame(send.substr(2))) : hex_frame(send)) << "\n";
    }
  }
  const ChildRun r = run("", kProbe + " frames " + kLibrary + " <'" + (dir.path() / "frames").string() + "'", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream answers(r.out);
  for (const Row& row : rows) {
    std::string answer;
    std::getline(answers, answer);
    const std::string expected = std::string_view(row.answer) == "none" ? "none" : hex_frame(row.answer);
    if (row.more) {
      ASSERT_TRUE(answer.starts_with(expected) && answer.size() > expected.size()) << row.what << ": " << answer;
      EXPECT_FALSE(answer.substr(expected.size()).starts_with("00")) << row.what << ": schemas follow";
    } else {
      EXPECT_EQ(answer, expected) << row.what;
    }
  }
}

TEST_F(HostE2e, LogFileFilterAndFallback) {
  const fs::path log = dir.path() / "lib.log";
  // Unset and invalid filters show info and hide the lower levels; an explicit one shows them.
  for (const char* filter : {"SPDLOG_LEVEL=warn", "", "SPDLOG_LEVEL=bogus", "SPDLOG_LEVEL=trace"}) {
    fs::remove(log);
    const ChildRun r = run(std::string(filter) + " ZOV_FFI_LOG_PATH=" + log.string(), kProbe + " reload " + kLibrary, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string text = slurp(log);
    const bool info = text.find("zov-ffi: session established") != std::string::npos;
    const bool trace = text.find("ffi attach") != std::string::npos;
    EXPECT_EQ(info, std::string(filter) != "SPDLOG_LEVEL=warn") << filter << "\n" << text;
    EXPECT_EQ(trace, std::string(filter) == "SPDLOG_LEVEL=trace") << filter << "\n" << text;
    EXPECT_EQ(r.err.find("zov-ffi"), std::string::npos) << "the file has every line";
  }
  // Appended, free of escape sequences, tabs and carriage returns; each line has time, level,
  // target and message.
  const std::string before = slurp(log);
  ASSERT_FALSE(before.empty());
  const ChildRun again = run("ZOV_FFI_LOG_PATH=" + log.string(), kProbe + " load " + kLibrary, dir.path());
  ASSERT_EQ(again.status, 0);
  const std::string text = slurp(log);
  EXPECT_TRUE(text.starts_with(before) && text.size() > before.size()) << "appended, not truncated";
  EXPECT_EQ(text.find_first_of("\x1b\t\r"), std::string::npos);
  EXPECT_NE(text.find(" info zov_ffi: zov-ffi: dylib loaded"), std::string::npos) << text;
  // A file in a missing directory: the lines go to standard error, coloured.
  const ChildRun fallback = run("ZOV_FFI_LOG_PATH=" + (dir.path() / "no" / "dir.log").string(), kProbe + " load " + kLibrary, dir.path());
  EXPECT_NE(fallback.err.find("zov-ffi: dylib loaded, spawning runtime thread"), std::string::npos) << fallback.err;
  EXPECT_NE(fallback.err.find("\x1b["), std::string::npos);
}

TEST_F(HostE2e, EveryMethodThroughTheLibrary) {
  const ChildRun r = run("HOME=" + dir.path().string() + " ZOV_FFI_LOG_PATH=" + (dir.path() / "log").string(),
                         kProbe + " methods " + kLibrary, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Without a loaded engine every engine method fails with its error; the rest answer.
  for (const char* line : {
           "required_downloads: tq6_1s-text-tq4_1s-audio-0.6b\n",
           "required_downloads again: ok\n",
           "load_engine: load_engine failed: ZovError::LoadFailed { message: \"no Vorel packed model found; set "
           "ZOV_ASR_MODEL_DIR or install tq6_1s-text-tq4_1s-audio-0.6b under /nonexistent-cache (",
           "create_session: create_session failed: ZovError::EngineNotLoaded\n",
           "feed: feed failed: ZovError::SessionNotFound { session_id: \"session-1\" }\n",
           "finish_session: finish_session failed: ZovError::SessionNotFound { session_id: \"session-1\" }\n",
           "set_language: set_language failed: ZovError::EngineNotLoaded\n",
           "transcribe_samples: transcribe_samples failed: ZovError::EngineNotLoaded\n",
           "get_stats: ok\n",
           "correct_load: ok\n",
           "correct_teach: correct_teach failed: ZovError::CorrectionError { message: \"correction not supported on "
           "Vorel backend yet\" }\n",
           "correct_save: correct_save failed: ZovError::CorrectionError { message: \"correction not supported on "
           "Vorel backend yet\" }\n",
           // Result schemas went with the method's first response only; an unknown method has none.
           "unknown method: tag 1 kind 1 schemas none\n",
           "wrong arity: tag 1 kind 2 schemas none\n",
           "ping: pong 77\n",
           "connection open: rejected\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // Every host frame was given back exactly once.
  EXPECT_NE(r.out.find(" bad 0 live 0\n"), std::string::npos) << r.out;
}

TEST_F(HostE2e, StartUpPaths) {
  // No attach: the start-up lines and the wait, then nothing; also when loaded from a second thread.
  for (const char* mode : {"load", "thread-load"}) {
    const ChildRun r = run("", kProbe + " " + mode + " " + kLibrary, dir.path());
    ASSERT_EQ(r.status, 0) << mode << r.err;
    for (const char* line : {"zov-ffi: dylib loaded, spawning runtime thread", "zov-ffi: runtime thread started",
                             "zov-ffi: async runtime created", "zov-ffi: waiting for accept"}) {
      EXPECT_NE(r.err.find(line), std::string::npos) << mode << ": " << line << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("accept succeeded"), std::string::npos) << r.err;
  }
  // A bad prologue: a reject or nothing, and the serving task ends.
  const ChildRun bad = run("", kProbe + " bad-prologue " + kLibrary, dir.path());
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_NE(bad.err.find("zov-ffi: establish failed: "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("zov-ffi: runtime thread exiting"), std::string::npos) << bad.err;
  // Calls that race the serving task's end after the host's closing message.
  const ChildRun race = run("", kProbe + " close-race " + kLibrary, dir.path());
  EXPECT_EQ(race.status, 0) << race.err;
  EXPECT_NE(race.out.find("sent"), std::string::npos);
  EXPECT_NE(race.err.find("zov-ffi: session shutdown complete"), std::string::npos) << race.err;
  // Unload and reload in one process: the image stays (its threads still run) and its one session
  // is used, which the host reports at once.
  const ChildRun reload = run("", kProbe + " reload " + kLibrary, dir.path());
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_NE(reload.out.find("stats ok"), std::string::npos) << reload.out;
  for (const char* line : {"zov-ffi: session established, waiting for caller close", "zov-ffi: caller closed, shutting down",
                           "zov-ffi: session shutdown complete", "zov-ffi: runtime thread exiting"}) {
    EXPECT_NE(reload.err.find(line), std::string::npos) << line << "\n" << reload.err;
  }
  EXPECT_NE(reload.out.find("same image yes"), std::string::npos) << reload.out;
  EXPECT_NE(reload.out.find("second open: the library already served this process's session"), std::string::npos)
      << reload.out;
}

}  // namespace
}  // namespace zov_host
