#include "app/services.h"

namespace talvo::app {

std::vector<std::shared_ptr<bridge::Service>> builtin_services(AppContext&) {
  // No built-in service is served yet: a "plugin:" call for any of them gets the bridge's
  // "plugin {} not found" answer.
  return {};
}

}  // namespace talvo::app
