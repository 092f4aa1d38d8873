#include "vorel-core/src/log.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vorel_core::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;

  Registry() {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    spdlog::cfg::load_env_levels();
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
  spdlog::initialize_logger(logger);  // applies the levels read from SPDLOG_LEVEL (and the default pattern)
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  r.loggers.push_back(logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  for (auto& l : r.loggers) l->sinks().push_back(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.sinks, sink);
  for (auto& l : r.loggers) std::erase(l->sinks(), sink);
}

void replace_sinks(spdlog::sink_ptr sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.assign(1, sink);
  for (auto& l : r.loggers) l->sinks().assign(1, sink);
}

std::string debug_duration(std::chrono::nanoseconds d, int decimals) {
  const std::uint64_t ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* suffix;
  };
  static constexpr Unit units[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& u : units) {
    if (ns < u.size && u.size != 1) continue;
    if (decimals >= 0) {
      unsigned __int128 scale = 1;
      for (int i = 0; i < decimals; ++i) scale *= 10;
      const unsigned __int128 q = (static_cast<unsigned __int128>(ns) * scale + u.size / 2) / u.size;
      const auto whole = static_cast<std::uint64_t>(q / scale);
      if (decimals == 0) return fmt::format("{}{}", whole, u.suffix);
      return fmt::format("{}.{:0{}}{}", whole, static_cast<std::uint64_t>(q % scale), decimals, u.suffix);
    }
    if (u.digits == 0) return fmt::format("{}ns", ns);
    std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? fmt::format("{}{}", ns / u.size, u.suffix) : fmt::format("{}.{}{}", ns / u.size, frac, u.suffix);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace vorel_core::log
