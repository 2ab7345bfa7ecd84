#include "app/developer_tools.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os_error.h"

namespace talvo::app {

DeveloperTools developer_tools(const Environment& env) {
  const auto value = env.variable(kDeveloperToolsVariable);
  return value && *value == "1" ? DeveloperTools::kOn : DeveloperTools::kOff;
}

std::expected<void, std::string> send_standard_output_to_standard_error() {
  std::fflush(stdout);
  while (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (errno != EINTR) return std::unexpected(last_os_error_text());
  }
  return {};
}

}  // namespace talvo::app
