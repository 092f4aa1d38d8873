// Leveled logging with one logger per target (a module path such as
// "vorel_metal::model::tq1s_metal"). The filter comes from SPDLOG_LEVEL, default "info".
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vorel_core::log {

// The logger of a target, created on first use with the process-wide sinks.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds a sink to every existing and future logger (tests capture log lines this way).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);
// Makes `sink` the only sink of every existing and future logger (the shared library's writer).
void replace_sinks(spdlog::sink_ptr sink);

// A duration in the debug form of the logs, in the largest unit that fits ("s", "ms", "µs", "ns"):
// every significant digit ("1.5s", "12.25ms", "800µs", "30ns"), or with `decimals` >= 0 that many
// decimals, rounded half up ("532.1ms", "2.0s").
std::string debug_duration(std::chrono::nanoseconds d, int decimals = -1);

}  // namespace vorel_core::log
