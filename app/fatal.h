// Start-up failures end the process at once: the message on standard error (and in the run's
// log, with the status), a non-zero status, no clean-up.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/run_log.h"

namespace talvo::app {

[[noreturn]] inline void fatal(const std::string& message) {
  run_log::report(message);
  run_log::finish(EXIT_FAILURE);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace talvo::app
