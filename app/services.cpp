#include "app/services.h"

#include <functional>

#include "bridge/page_scripts.h"

namespace talvo::app {

namespace {

// A built-in service known by name, with the script it adds to every page. Its commands are not
// served yet, so each call of one is answered "Command {} not found".
class NamedService final : public bridge::Service {
 public:
  NamedService(std::string name, std::string script)
      : name_(std::move(name)), script_(std::move(script)) {}
  std::string name() const override { return name_; }
  std::string page_script() const override { return script_; }
  bool handle(std::string_view, const bridge::InvokeRequest&, const bridge::Resolver&) override {
    return false;
  }

 private:
  std::string name_;
  std::string script_;
};

struct ServiceEntry {
  const char* name;
  std::string (*script)();
};

std::string no_script() { return {}; }

// The registration order decides the order of the services' page scripts.
constexpr ServiceEntry kServices[] = {
    {"path", bridge::path_service_script},
    {"event", bridge::event_service_script},
    {"window", no_script},
    {"webview", no_script},
    {"app", no_script},
    {"resources", no_script},
    {"image", no_script},
    {"menu", no_script},
};

}  // namespace

std::vector<std::shared_ptr<bridge::Service>> builtin_services(AppContext&) {
  std::vector<std::shared_ptr<bridge::Service>> services;
  for (const ServiceEntry& entry : kServices) {
    services.push_back(std::make_shared<NamedService>(entry.name, entry.script()));
  }
  return services;
}

}  // namespace talvo::app
