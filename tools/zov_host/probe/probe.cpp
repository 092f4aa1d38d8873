// zov-host-probe MODE LIBRARY: drives the library's start-up paths for the tests, one per process.
//   load          dlopen, wait 300 ms, exit (no attach)
//   thread-load   dlopen from a second thread, then as load
//   bad-prologue  attach and send a hello that is not a prologue; print the answer's first 4 bytes
//   reload        serve one session (handshake, get_stats, close), dlclose, dlopen again: print
//                 whether the image is the same and what a second open reports
//   methods       handshake, then all eleven methods, an unknown method, a wrong arity, a Ping and
//                 a ConnectionOpen on connection 3; one line per exchange, then the frame counts
//   close-race    handshake, then the closing message followed at once by 100 get_stats calls
//   sessions LIBRARY WAV...  (ZOV_ASR_MODEL_DIR set) each WAV through a session of its own, one
//                 after the other, then all through as many sessions at once, fed 100 ms each in
//                 turn; one line per WAV saying whether both runs gave the same replies
//   exit-mid-feed LIBRARY WAV, unload-mid-feed LIBRARY WAV, timeout-mid-feed LIBRARY WAV
//                 (ZOV_ASR_MODEL_DIR set) a feed of 30 s (unload: 6 s) of the WAV repeated, then: return from main
//                 while the library runs it; dlclose the library and wait for the reply; give up
//                 after 1 s as the host does, returning that failure's status
//   frames        handshake and calls as literal frames, one hex line each on standard input
//                 ("-" ahead of a frame that expects no answer); prints each answer in hex
#include <dlfcn.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <thread>

#include "tools/zov_host/src/client.h"
#include "tools/zov_host/src/wav.h"
#include "zov-rpc/src/message.h"
#include "zov-services/src/wire.h"

using namespace zov_host;

namespace {

template <class T>
void show(const char* method, const HostResult<T>& r) {
  fmt::print("{}: {}\n", method, r ? "ok" : r.error().text);
}

// A raw frame and the first library message that answers it.
std::optional<zov_rpc::Message> exchange_raw(HostLink& link, const Bytes& frame, Bytes& keep) {
  if (!link.send(frame)) return std::nullopt;
  auto reply = link.receive(std::chrono::seconds(10));
  if (!reply) return std::nullopt;
  keep = std::move(*reply);
  auto m = zov_rpc::decode_message(keep);
  if (!m) return std::nullopt;
  return std::move(*m);
}

int methods(HostLink& link) {
  ZovClient client(link, std::chrono::seconds(30));
  if (auto shaken = client.handshake(); !shaken) {
    fmt::print("{}\n", shaken.error().text);
    return static_cast<int>(shaken.error().kind);
  }
  auto downloads = client.call<std::vector<zov_types::RepoDownload>>("required_downloads", std::string("0.6b"));
  fmt::print("required_downloads: {}\n", downloads && downloads->size() == 1 ? downloads->front().local_dir : "failed");
  show("required_downloads again", client.call<std::vector<zov_types::RepoDownload>>("required_downloads", std::string("")));
  show("load_engine", client.call<bool>("load_engine", std::string("0.6b"), std::string("/nonexistent-cache")));
  show("create_session", client.call<std::string>("create_session", zov_types::SessionConfig{}));
  show("feed", client.call<std::optional<zov_types::FeedResult>>("feed", std::string("session-1"), std::vector<float>(1600)));
  show("finish_session", client.call<zov_types::FeedResult>("finish_session", std::string("session-1")));
  show("set_language", client.call<bool>("set_language", std::string("session-1"), std::string("English")));
  show("transcribe_samples", client.call<std::string>("transcribe_samples", std::vector<float>(1600)));
  show("get_stats", client.call<zov_types::EngineStats>("get_stats"));
  show("correct_load", client.call<bool>("correct_load", std::string("d"), std::string("e"), 0.5f, 0.5f));
  show("correct_teach", client.call<bool>("correct_teach", std::string("session-1"), std::vector<zov_types::EditResolution>{}));
  show("correct_save", client.call<bool>("correct_save"));

  Bytes keep;
  const auto reply_ret = [&](const std::optional<zov_rpc::Message>& m) -> std::string {
    auto* req = m ? std::get_if<zov_rpc::RequestMessage>(&m->payload) : nullptr;
    auto* resp = req ? std::get_if<zov_rpc::Response>(&req->body) : nullptr;
    if (resp == nullptr) return "no response";
    zov_rpc::compact::Reader r(resp->ret);
    auto tag = r.varint();
    auto kind = r.varint();
    return fmt::format("tag {} kind {} schemas {}", tag ? *tag : 99, kind ? *kind : 99, resp->schemas.empty() ? "none" : "some");
  };
  const auto call = [](std::uint64_t id, std::uint64_t method, const Bytes& args) {
    return zov_rpc::encode_message({0, zov_rpc::RequestMessage{id, zov_rpc::Call{method, {}, args, {}}}});
  };
  fmt::print("unknown method: {}\n", reply_ret(exchange_raw(link, call(1001, 12345, {}), keep)));
  fmt::print("wrong arity: {}\n", reply_ret(exchange_raw(link, call(1003, zov_rpc::schema::method_id("Zov", "set_language"),
                                                                    zov_services::wire::put_tuple(std::string("x"))), keep)));
  auto pong = exchange_raw(link, zov_rpc::encode_message({0, zov_rpc::Ping{77}}), keep);
  auto* p = pong ? std::get_if<zov_rpc::Pong>(&pong->payload) : nullptr;
  fmt::print("ping: {}\n", p ? fmt::format("pong {}", p->nonce) : "no pong");
  auto reject = exchange_raw(link, zov_rpc::encode_message({3, zov_rpc::ConnectionOpen{}}), keep);
  fmt::print("connection open: {}\n", reject && std::holds_alternative<zov_rpc::ConnectionReject>(reject->payload) &&
                                              reject->connection_id == 3 ? "rejected" : "not rejected");
  client.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const LinkCounts c = link.counts();
  fmt::print("frames: host lent {} freed {} bad {} live {}\n", c.host_lent, c.host_freed, c.bad_frees, link.host_frames_live());
  return 0;
}

HostResult<std::vector<float>> samples_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto samples = read_wav(bytes, path);
  if (!samples) return host_fail(Failure::Input, samples.error().what());
  return std::move(*samples);
}

// Handshake, then load_engine from ZOV_ASR_MODEL_DIR.
HostResult<void> start(ZovClient& client) {
  if (auto shaken = client.handshake(); !shaken) return shaken;
  auto loaded = client.call<bool>("load_engine", std::string("0.6b"), std::string());
  if (!loaded) return vorel_core::Unexpected(std::move(loaded).error());
  return {};
}

int failed(const HostError& e) {
  fmt::print("{}\n", e.text);
  return static_cast<int>(e.kind);
}

// What the host sees of one session: each feed's text (or "-" without one), then the final text.
using Replies = std::vector<std::string>;

constexpr std::size_t kChunk = kSampleRate / 10;

int sessions(HostLink& link, const std::vector<std::string>& wavs) {
  ZovClient client(link, std::chrono::seconds(600));
  if (auto started = start(client); !started) return failed(started.error());
  std::vector<std::vector<float>> audio;
  for (const auto& w : wavs) {
    auto samples = samples_of(w);
    if (!samples) return failed(samples.error());
    audio.push_back(std::move(*samples));
  }
  const auto chunks = [&](std::size_t i) { return (audio[i].size() + kChunk - 1) / kChunk; };
  const auto create = [&]() { return client.call<std::string>("create_session", zov_types::SessionConfig{}); };
  // Feeds chunk `c` of WAV `i` (the finish after the last one) into `session`.
  const auto step = [&](const std::string& session, std::size_t i, std::size_t c, Replies& out) -> HostResult<void> {
    if (c == chunks(i)) {
      auto done = client.call<zov_types::FeedResult>("finish_session", session);
      if (!done) return vorel_core::Unexpected(std::move(done).error());
      out.push_back(done->text);
      return {};
    }
    const auto from = audio[i].begin() + static_cast<long>(c * kChunk);
    const std::vector<float> chunk(from, from + static_cast<long>(std::min(kChunk, audio[i].size() - c * kChunk)));
    auto fed = client.call<std::optional<zov_types::FeedResult>>("feed", session, chunk);
    if (!fed) return vorel_core::Unexpected(std::move(fed).error());
    out.push_back(*fed ? (*fed)->text : "-");
    return {};
  };
  std::vector<Replies> alone(audio.size()), together(audio.size());
  for (std::size_t i = 0; i < audio.size(); ++i) {
    auto id = create();
    if (!id) return failed(id.error());
    for (std::size_t c = 0; c <= chunks(i); ++c) {
      if (auto r = step(*id, i, c, alone[i]); !r) return failed(r.error());
    }
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    auto id = create();
    if (!id) return failed(id.error());
    ids.push_back(*id);
  }
  // Round r feeds every session its chunk r, starting one session further on each round, so that
  // each session's neighbours change; shorter WAVs finish while the others still feed.
  std::size_t rounds = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) rounds = std::max(rounds, chunks(i) + 1);
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < audio.size(); ++k) {
      const std::size_t i = (k + r) % audio.size();
      if (r > chunks(i)) continue;
      if (auto s = step(ids[i], i, r, together[i]); !s) return failed(s.error());
    }
  }
  for (std::size_t i = 0; i < audio.size(); ++i) {
    fmt::print("session {}: {} over {} replies, final {:?}\n", i, alone[i] == together[i] ? "same" : "differs",
               alone[i].size(), alone[i].back());
    if (alone[i] != together[i]) {
      for (std::size_t n = 0; n < alone[i].size(); ++n) {
        fmt::print("  {} alone {:?}\n  {} together {:?}\n", n, alone[i][n], n, together[i].at(n));
      }
    }
  }
  client.close();
  return 0;
}

// A feed of the WAV (repeated), which keeps the library's worker busy for a while.
int mid_feed(HostLink& link, std::string_view mode, const std::string& library, const std::string& wav) {
  ZovClient client(link, std::chrono::seconds(600));
  if (auto started = start(client); !started) return failed(started.error());
  auto session = client.call<std::string>("create_session", zov_types::SessionConfig{});
  if (!session) return failed(session.error());
  auto speech = samples_of(wav);
  if (!speech) return failed(speech.error());
  if (speech->empty()) return failed({Failure::Input, "empty WAV"});
  // Long enough to outlast the 1 s time-out on any machine; the unload waits for its reply.
  std::vector<float> samples((mode == "unload-mid-feed" ? 6 : 30) * kSampleRate);
  for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = (*speech)[n % speech->size()];
  if (mode == "timeout-mid-feed") {
    client.set_reply_timeout(std::chrono::seconds(1));
    auto fed = client.call<std::optional<zov_types::FeedResult>>("feed", *session, samples);
    if (fed) return 0;
    client.close();
    return failed(fed.error());
  }
  auto id = client.send("feed", *session, samples);
  if (!id) return failed(id.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (mode == "exit-mid-feed") {
    fmt::print("leaving main during the feed\n");
    return 0;
  }
  void* image = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  dlclose(image);  // the reference taken here
  dlclose(image);  // the host link's
  fmt::print("unloaded during the feed\n");
  auto fed = client.reply<std::optional<zov_types::FeedResult>>("feed", *id);
  fmt::print("feed after the unload: {}\n", fed ? "ok" : fed.error().text);
  auto stats = client.call<zov_types::EngineStats>("get_stats");
  fmt::print("get_stats after the unload: {}\n", stats ? "ok" : stats.error().text);
  client.close();
  return 0;
}

std::string hex(const Bytes& b) {
  std::string out;
  for (std::uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

// One line of hex digits per frame; "-" first: no answer expected, so wait only briefly.
int frames(HostLink& link) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const bool quiet = line.starts_with("-");
    Bytes frame;
    for (std::size_t at = quiet ? 1 : 0; at + 1 < line.size(); at += 2) {
      frame.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)));
    }
    if (!link.send(frame)) return static_cast<int>(Failure::Library);
    auto answer = link.receive(quiet ? std::chrono::milliseconds(300) : std::chrono::milliseconds(10000));
    fmt::print("{}\n", answer ? hex(*answer) : "none");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr,
               "usage: zov-host-probe load|thread-load|bad-prologue|close-race|reload|methods|frames LIBRARY | "
               "sessions LIBRARY WAV... | exit-mid-feed|unload-mid-feed|timeout-mid-feed LIBRARY WAV\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::string library = argv[2];
  if (mode == "load" || mode == "thread-load") {
    void* handle = nullptr;
    if (mode == "load") {
      handle = dlopen(library.c_str(), RTLD_NOW);
    } else {
      std::thread([&] { handle = dlopen(library.c_str(), RTLD_NOW); }).join();
    }
    if (handle == nullptr) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dlclose(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fmt::print("loaded\n");
    return 0;
  }
  HostLink& link = HostLink::process();
  if (auto opened = link.open(library); !opened) {
    fmt::print("{}\n", opened.error().text);
    return static_cast<int>(opened.error().kind);
  }
  if (mode == "bad-prologue") {
    static_cast<void>(link.send(Bytes{'H', 'E', 'L', 'O', 9, 0, 0, 0}));
    auto answer = link.receive(std::chrono::seconds(5));
    fmt::print("{}\n", answer && answer->size() >= 4 ? std::string(answer->begin(), answer->begin() + 4) : "none");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  }
  if (mode == "methods") return methods(link);
  if (mode == "frames") return frames(link);
  if (mode == "sessions") return sessions(link, std::vector<std::string>(argv + 3, argv + argc));
  if ((mode == "exit-mid-feed" || mode == "unload-mid-feed" || mode == "timeout-mid-feed") && argc == 4) {
    return mid_feed(link, mode, library, argv[3]);
  }
  if (mode == "close-race") {
    ZovClient client(link, std::chrono::seconds(10));
    if (auto shaken = client.handshake(); !shaken) {
      fmt::print("{}\n", shaken.error().text);
      return static_cast<int>(shaken.error().kind);
    }
    client.close();
    const auto method = zov_rpc::schema::method_id("Zov", "get_stats");
    for (std::uint64_t id = 1; id < 200; id += 2) {
      static_cast<void>(link.send(zov_rpc::encode_message(
          {0, zov_rpc::RequestMessage{id, zov_rpc::Call{method, {}, zov_services::wire::put_tuple(), {}}}})));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fmt::print("sent\n");
    return 0;
  }
  if (mode == "reload") {
    ZovClient client(link, std::chrono::seconds(10));
    if (auto shaken = client.handshake(); !shaken) {
      fmt::print("{}\n", shaken.error().text);
      return static_cast<int>(shaken.error().kind);
    }
    auto stats = client.call<zov_types::EngineStats>("get_stats");
    fmt::print("stats {}\n", stats ? "ok" : stats.error().text);
    client.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the library's shut-down lines
    void* first = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    dlclose(first);  // the reference this probe took
    dlclose(first);  // the host link's reference: the image stays mapped (nodelete)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // beyond a stats cycle
    void* again = dlopen(library.c_str(), RTLD_NOW);
    fmt::print("same image {}\n", again == first ? "yes" : "no");
    auto reopened = link.open(library);
    fmt::print("second open: {}\n", reopened ? "ok" : reopened.error().text);
    return 0;
  }
  return 2;
}
