/*
 * Logs the message with its source position, then throws; logging first keeps a record even if a
 * catcher drops the exception.
 */
#include "vorel-core/src/panic.h"

#include "vorel-core/src/log.h"

namespace vorel_core {

void panic(const std::string& message, SourceLocation location) {
  log::get("panic")->error("panicked at {}:{}:{}: {}", location.file_name(), location.line,
                           location.column, message);
  throw Panic(message, location);
}

}  // namespace vorel_core
