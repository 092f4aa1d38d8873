#include "vorel-core/src/log.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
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

}  // namespace vorel_core::log
