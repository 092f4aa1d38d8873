// zov-host-probe MODE LIBRARY: drives the library's start-up paths for the tests, one per process.
//   load          dlopen, wait 300 ms, exit (no attach)
//   thread-load   dlopen from a second thread, then as load
//   bad-prologue  attach and send a hello that is not a prologue; print the answer's first 4 bytes
//   reload        serve one session (handshake, get_stats, close), dlclose, dlopen again: print
//                 whether the image is the same and what a second open reports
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
