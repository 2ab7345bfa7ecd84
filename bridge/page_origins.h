// Which pages get the bridge scripts (and with them the run's invoke key): the top documents of
// the origins the grant table admits. Plain C++, derived from the permission tables.
#pragma once

#include <string>
#include <vector>

#include "bridge/page_scripts.h"

namespace talvo::config {
class Permissions;
}

namespace talvo::bridge {

struct PageOrigins {
  // For webkit_user_script_new: "scheme://host/*" patterns. The engine's patterns cannot name a
  // port, so they admit every port of a host; `origins` narrows that down in the page.
  std::vector<std::string> allow_list;
  std::vector<AdmittedOrigin> origins;
};

// The origins of every context in the grant table: the shell's own content as
// "bridge://localhost", and the scheme, host and port of each remote pattern. A remote pattern
// whose scheme or host is not plain text (or a "*." suffix for the host) is left out, so that
// its pages get no scripts, rather than admitting more than it names.
PageOrigins admitted_page_origins(const config::Permissions& permissions);

}  // namespace talvo::bridge
