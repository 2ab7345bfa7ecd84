// Start-up failures end the process at once: the message on standard error, a non-zero status,
// no clean-up.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace talvo::app {

[[noreturn]] inline void fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace talvo::app
