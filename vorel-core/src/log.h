// Leveled logging with one logger per target (a module path such as
// "vorel_metal::model::tq1s_metal"). The filter comes from SPDLOG_LEVEL, default "info".
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace vorel_core::log {

// The logger of a target, created on first use with the process-wide sinks.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds a sink to every existing and future logger (tests capture log lines this way).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace vorel_core::log
