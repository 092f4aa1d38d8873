// zov-host: transcribes a WAV file (or standard input) through the shared library, as a host
// application would: dlopen, attach, handshake, then required_downloads, load_engine,
// create_session, 100 ms feeds, finish_session, get_stats and a closing protocol error.
//   zov-host [--library PATH] [--model SIZE] [--cache-dir DIR] [--download] [--realtime]
//            [--language LANG] [--timeout SECONDS] [--model-dir DIR] WAV|-
// Exit status: 0 on success, else the failure's own status (see host_error.h).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "tools/zov_host/src/run.h"

int main(int argc, char** argv) {
  auto options = zov_host::parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "zov-host: {}\n", options.error().text);
    return static_cast<int>(options.error().kind);
  }
  auto done = zov_host::run(*options);
  if (!done) {
    fmt::print(stderr, "zov-host: {}\n", done.error().text);
    return static_cast<int>(done.error().kind);
  }
  return 0;
}
