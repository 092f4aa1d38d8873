/*
 * Hands out named loggers that write to one shared set of sinks, and formats durations for
 * messages. A process-wide registry, built on first use, holds the loggers, the sinks and the
 * levels; the environment is read only then. Each sink change is applied twice: to the registry's
 * list, for loggers made later, and to every existing logger, which holds its own copy of the
 * list. Lookups and sink changes take the same lock, so a new logger cannot miss a sink being
 * added.
 */
#include "vorel-core/src/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vorel_core::log {
namespace {

std::string trimmed_lower(std::string_view text, bool lower) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  std::string out(text.substr(begin, end - begin + 1));
  if (lower) {
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The loggers live here, not in spdlog's registry, which its library destroys at exit while the
// engine's threads may still create loggers. The levels come from SPDLOG_LEVEL in spdlog's own
// form: comma-separated "level" (every logger) or "name=level" entries, unknown levels ignored.
struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum global_level = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> levels;

  Registry() {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    const char* env = std::getenv("SPDLOG_LEVEL");
    std::string_view rest = env != nullptr ? env : "";
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto eq = entry.find('=');
      const std::string name = eq == std::string_view::npos ? std::string() : trimmed_lower(entry.substr(0, eq), false);
      const std::string level_name = trimmed_lower(eq == std::string_view::npos ? entry : entry.substr(eq + 1), true);
      const auto level = spdlog::level::from_str(level_name);
      // from_str returns off for a name it does not know, so off counts only when it was spelled
      // out. With "debug,net=trace,foo" the global level is debug, net gets trace and foo is
      // skipped instead of silencing everything.
      if (level == spdlog::level::off && level_name != "off") continue;
      // An entry such as "=warn" has an empty name and also sets the global level; the last such
      // entry wins.
      if (name.empty()) {
        global_level = level;
      } else {
        levels[name] = level;
      }
    }
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

// Returns the same logger for the same target. Search and creation happen under one lock, so two
// threads asking for a new name cannot create it twice.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& l : r.loggers) {
    if (l->name() == target) return l;
  }
  std::string name(target);
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
  const auto level = r.levels.find(name);
  logger->set_level(level != r.levels.end() ? level->second : r.global_level);
  // The literal Z is correct only with the utc time type. The pattern is set on the shared sinks
  // themselves, so creating a logger also replaces the format of sinks added earlier.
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
  // Sinks match by pointer, so the caller must pass the same object it added.
  std::erase(r.sinks, sink);
  for (auto& l : r.loggers) std::erase(l->sinks(), sink);
}

void replace_sinks(spdlog::sink_ptr sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.assign(1, sink);
  for (auto& l : r.loggers) l->sinks().assign(1, sink);
}

// Uses the largest unit that fits the value. Negative decimals give the exact value without
// trailing zeros, so 1500000 ns is "1.5ms"; otherwise the value is rounded, so 1234567 ns with 2
// decimals is "1.23ms". Negative durations count as zero.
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
      // Adding half a unit before the division rounds to nearest. The product is taken in 128 bits
      // because ns * scale can exceed 64.
      const unsigned __int128 q = (static_cast<unsigned __int128>(ns) * scale + u.size / 2) / u.size;
      const auto whole = static_cast<std::uint64_t>(q / scale);
      if (decimals == 0) return fmt::format("{}{}", whole, u.suffix);
      return fmt::format("{}.{:0{}}{}", whole, static_cast<std::uint64_t>(q % scale), decimals, u.suffix);
    }
    if (u.digits == 0) return fmt::format("{}ns", ns);
    // The zero padding keeps the place value: 1050 ns leaves 50, padded to "050" and trimmed to
    // "05", giving "1.05µs" and not "1.5µs".
    std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? fmt::format("{}{}", ns / u.size, u.suffix) : fmt::format("{}.{}{}", ns / u.size, frac, u.suffix);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace vorel_core::log
