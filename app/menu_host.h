// The window side of the menu service: the window a menu pops up over or sits in.
#pragma once

#include <memory>

#include "bridge/services/menu.h"

namespace talvo::app {

class AppContext;

std::shared_ptr<bridge::services::MenuHost> make_menu_host(AppContext& context);

}  // namespace talvo::app
