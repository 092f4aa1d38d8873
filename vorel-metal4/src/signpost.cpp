/*
 * Begins a signpost interval on construction and ends it with the same name, value and id; a move
 * zeroes the source's id, so one guard at a time is responsible for the end.
 */
#include "vorel-metal4/src/signpost.h"

#include "platform/signpost/src/signpost_shim.h"

#include <utility>

namespace vorel_metal4::signpost {

IntervalGuard::IntervalGuard(const char* name, std::uint64_t value)
    : name_(name), value_(value), id_(zov_signpost_interval_begin(name, value)) {}

IntervalGuard::~IntervalGuard() { close(); }

IntervalGuard::IntervalGuard(IntervalGuard&& other) noexcept
    : name_(other.name_), value_(other.value_), id_(std::exchange(other.id_, 0)) {}

IntervalGuard& IntervalGuard::operator=(IntervalGuard&& other) noexcept {
  // Without this test, self-assignment would end the interval that is still running.
  if (this != &other) {
    close();
    name_ = other.name_;
    value_ = other.value_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void IntervalGuard::close() noexcept {
  if (id_ != 0) zov_signpost_interval_end(name_, value_, std::exchange(id_, 0));
}

}  // namespace vorel_metal4::signpost
