// One value per calling thread for the object that holds a `PerThread<T>`: the text model keeps its
// staging buffers this way, so that a pass on one thread never restages what a pass of another
// thread is about to read on the GPU.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "vorel-core/src/panic.h"

namespace vorel_metal::text {

// A thread makes its value on first use (default-constructed) and keeps it in its own storage, so
// it is freed when the thread ends. Values are found by the holder's identity; the values of holders
// that are gone are dropped at the thread's next lookup. A copy is a new holder with values of its
// own; a move keeps the values with the moved-to holder.
template <class T>
class PerThread {
 public:
  PerThread() : identity_(std::make_shared<const char>('\0')) {}
  PerThread(const PerThread&) : PerThread() {}
  PerThread& operator=(const PerThread& other) {
    if (this != &other) identity_ = std::make_shared<const char>('\0');
    return *this;
  }
  PerThread(PerThread&&) noexcept = default;
  PerThread& operator=(PerThread&&) noexcept = default;

  // This thread's value.
  T& local() const {
    if (!identity_) vorel_core::panic("PerThread::local on a moved-from holder");
    thread_local std::vector<Entry> entries;
    std::erase_if(entries, [](const Entry& e) { return e.holder.expired(); });
    for (Entry& e : entries)
      if (!e.holder.owner_before(identity_) && !identity_.owner_before(e.holder)) return *e.value;
    entries.push_back(Entry{identity_, std::make_unique<T>()});
    return *entries.back().value;
  }

 private:
  struct Entry {
    std::weak_ptr<const char> holder;  // keeps the control block, so identities are never reused
    std::unique_ptr<T> value;
  };
  std::shared_ptr<const char> identity_;
};

}  // namespace vorel_metal::text
