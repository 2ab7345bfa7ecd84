# Joins the sources of the page's script interface (bridge/scripts/api) into the one script that
# every page gets: one function scope, strict mode, the files in dependency order, and the
# channel-order receiver of channel_order.js as `createChannelReceiver`.
#   -DOUTPUT=<file.js> -DCHANNEL_ORDER=<channel_order.js> -DINPUTS=<a.js;b.js;...>
set(text "// The page's script interface __BRIDGE__, joined from bridge/scripts/api at build time.\n")
string(APPEND text ";(function () {\n'use strict'\n\n")
file(READ "${CHANNEL_ORDER}" channel_order)
string(APPEND text "const createChannelReceiver = ${channel_order}\n")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" content)
  get_filename_component(name "${input}" NAME)
  string(APPEND text "\n// ---- ${name}\n${content}")
endforeach()
string(APPEND text "})()\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
