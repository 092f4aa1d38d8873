// Scoped profiling interval of one pulse stage.
#pragma once

#include <cstdint>

namespace vorel_metal4::signpost {

// Opens the interval `name` (a static, NUL-terminated stage name) carrying `value` (the pulse index) and closes
// it when dropped. An id of 0 means there is nothing to close; a moved-from guard holds id 0.
class IntervalGuard {
 public:
  IntervalGuard(const char* name, std::uint64_t value);
  ~IntervalGuard();
  IntervalGuard(IntervalGuard&& other) noexcept;
  IntervalGuard& operator=(IntervalGuard&& other) noexcept;
  IntervalGuard(const IntervalGuard&) = delete;
  IntervalGuard& operator=(const IntervalGuard&) = delete;

  const char* name() const { return name_; }
  std::uint64_t value() const { return value_; }
  std::uint64_t id() const { return id_; }

 private:
  void close() noexcept;

  const char* name_;
  std::uint64_t value_;
  std::uint64_t id_;
};

}  // namespace vorel_metal4::signpost
