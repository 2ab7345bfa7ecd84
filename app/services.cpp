/*
 * Builds the built-in services and wires them to one AppContext. Where two or more of them must
 * work on the same state, that object is made first and passed to each by shared pointer. The
 * context is changed along the way, since it receives the event service too.
 */
#include "app/services.h"

#include <functional>

#include "app/application.h"
#include "app/gtk_window_host.h"
#include "app/menu_host.h"
#include "bridge/page_scripts.h"
#include "bridge/services/app.h"
#include "bridge/services/event_service.h"
#include "bridge/services/image.h"
#include "bridge/services/menu.h"
#include "bridge/services/path.h"
#include "bridge/services/resources.h"
#include "bridge/services/webview_service.h"
#include "bridge/services/window_service.h"

namespace talvo::app {

// The registration order decides the order of the services' page scripts.
std::vector<std::shared_ptr<bridge::Service>> builtin_services(AppContext& context) {
  namespace services = bridge::services;
  const config::ShellConfig& config = context.config();
  // The resources, image and menu services get this same table; a table for each would hide what
  // one stores from the others.
  auto resources = std::make_shared<services::ResourceTable>();
  auto windows = make_window_host(context);

  std::vector<std::shared_ptr<bridge::Service>> list;
  list.push_back(std::make_shared<services::PathService>(
      services::PathServiceOptions{context.environment(), config.identifier, {}}));
  auto events = std::make_shared<services::EventService>(context.tasks());
  // This has to come before the move into the list, which leaves `events` null. Context and list
  // thus get the same instance.
  context.set_events(events);
  list.push_back(std::move(events));
  list.push_back(services::make_window_service(windows));
  list.push_back(services::make_webview_service(windows));
  list.push_back(std::make_shared<services::AppService>(services::AppInfo{
      config.product_name, config.version.to_string(), config.identifier, config.bundle_type}));
  list.push_back(std::make_shared<services::ResourcesService>(resources));
  list.push_back(std::make_shared<services::ImageService>(resources));
  list.push_back(std::make_shared<services::MenuService>(resources, make_menu_host(context)));
  return list;
}

}  // namespace talvo::app
