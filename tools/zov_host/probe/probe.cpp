// zov-host-probe MODE LIBRARY: drives the library's start-up paths for the tests, one per process.
//   load          dlopen, wait 300 ms, exit (no attach)
//   thread-load   dlopen from a second thread, then as load
//   bad-prologue  attach and send a hello that is not a prologue; print the answer's first 4 bytes
//   reload        serve one session (handshake, get_stats, close), dlclose, dlopen again: print
//                 whether the image is the same and what a second open reports
//   methods       handshake, then all eleven methods, an unknown method, a wrong arity, a Ping and
//                 a ConnectionOpen on connection 3; one line per exchange, then the frame counts
//   close-race    handshake, then the closing message followed at once by 100 get_stats calls
#include <dlfcn.h>
#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "tools/zov_host/src/client.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: zov-host-probe load|thread-load|bad-prologue|close-race|reload LIBRARY\n");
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
