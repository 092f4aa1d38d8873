// The lock of a guarded state (an audio workspace, the text model's staging buffers, a session
// timeline): holds `state.mutex` and marks `state.poisoned` when an exception leaves the scope
// while it is held.
#pragma once

#include <exception>
#include <mutex>

namespace vorel_metal {

template <class State>
class WorkspaceLock {
 public:
  explicit WorkspaceLock(State& s) : state_(s), lock_(s.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~WorkspaceLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
  }
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;

 private:
  State& state_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

}  // namespace vorel_metal
