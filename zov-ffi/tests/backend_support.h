// The backend's tests drive its coroutines on an executor of their own, with functions that stand
// in for the engine load and the session maker.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zov-ffi/src/backend.h"
#include "zov-ffi/tests/fake_session.h"

namespace zov_ffi::test {

// A coroutine spawned on a test executor: its value or exception once it ended.
template <class T>
struct Spawned {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  asio::cancellation_signal cancel;  // emit on the executor's thread
};

template <class T>
std::shared_ptr<Spawned<T>> spawn(asio::io_context& io, asio::awaitable<T> a) {
  auto s = std::make_shared<Spawned<T>>();
  asio::co_spawn(io, std::move(a), asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e, T v) {
                   s->done = true;
                   if (e) {
                     s->error = e;
                   } else {
                     s->value = std::move(v);
                   }
                 }));
  return s;
}

// Runs the executor until `done` holds (or ten seconds pass).
template <class F>
bool run_until(asio::io_context& io, F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A condition that another thread makes true holds within seconds.
template <class F>
bool eventually_true(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A coroutine run to its end on an executor of its own; rethrows what it threw.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto s = spawn(io, std::move(a));
  run_until(io, [&] { return s->done; });
  if (s->error) std::rethrow_exception(s->error);
  return std::move(*s->value);
}

// The text of what a coroutine threw.
inline std::string thrown(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "(not an exception)";
  }
}

// Sessions the maker hands out, in order, and the options it was called with. The maker runs on
// the worker; the test sets it up before the call and reads it after the reply.
struct SessionFactory {
  std::mutex mutex;
  std::deque<std::unique_ptr<FakeSession>> sessions;
  std::vector<zov_services::SessionConfig> made_with;
  std::optional<std::string> refusal;  // the maker's error text, once
  // Makes a fresh session when none is queued (for callers that do not script sessions).
  std::shared_ptr<SessionProbe> default_probe;
  std::function<void(FakeSession&)> configure;

  ZovResult<std::unique_ptr<vorel_metal::session::Session>> make(const zov_services::SessionConfig& opts) {
    std::lock_guard lock(mutex);
    made_with.push_back(opts);
    if (refusal) {
      auto text = std::move(*refusal);
      refusal.reset();
      return vorel_core::Unexpected(zov_services::ZovError::transcription_error(text));
    }
    std::unique_ptr<FakeSession> s;
    if (sessions.empty()) {
      s = std::make_unique<FakeSession>(default_probe ? default_probe : std::make_shared<SessionProbe>());
      if (configure) configure(*s);
    } else {
      s = std::move(sessions.front());
      sessions.pop_front();
    }
    return std::unique_ptr<vorel_metal::session::Session>(std::move(s));
  }
};

inline std::vector<zov_services::RepoDownload> test_manifest(const std::string& model) {
  return {{"repo/" + model, "dir-" + model, {{"config.json", "https://hub/config.json"}}}};
}

// Functions for a backend whose engine loads unless the model is "bad", and whose sessions come
// from `factory`.
inline BackendFunctions test_functions(std::shared_ptr<SessionFactory> factory,
                                       std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0)) {
  BackendFunctions f;
  f.required_downloads = test_manifest;
  f.load_engine = [loads](const std::string& model, const std::string& cache_dir) -> vorel_core::Expected<LoadedEngine, std::string> {
    ++*loads;
    if (model == "bad") return vorel_core::Unexpected(std::string("no Vorel packed model found under ") + cache_dir);
    return LoadedEngine{cache_dir + "/" + model, nullptr};
  };
  f.get_stats = [] { return zov_services::EngineStats{12.5f, 3.0f, 512.0f, 2048.0f}; };
  f.make_session = [factory](const LoadedEngine&, const zov_services::SessionConfig& opts) { return factory->make(opts); };
  return f;
}

}  // namespace zov_ffi::test
