// The "ipc" script-message handler: invokes posted by the page once the custom scheme has failed.
// Answers go back only as scripts evaluated in the page.
#include <jsc/jsc.h>

#include "bridge/core.h"
#include "bridge/page_scripts.h"
#include "bridge/reply.h"
#include "bridge/request.h"
#include "platform/gobject_ptr.h"

namespace talvo::bridge {
namespace {

struct ReplyRoute {
  std::weak_ptr<Bridge::Core> core;
  std::string webview_label;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  bool reply_channel_allowed = false;
};

void reply(const ReplyRoute& route, InvokeAnswer answer) {
  auto core = route.core.lock();
  if (core == nullptr) return;
  switch (answer.kind) {
    case InvokeAnswer::Kind::kError:
      core->evaluate_now(route.webview_label,
                         run_callback_script(route.error, reply_value_expression(answer.json)));
      return;
    case InvokeAnswer::Kind::kJson:
      if (route.reply_channel_allowed && !answer.json.empty() &&
          (answer.json.front() == '{' || answer.json.front() == '[')) {
        core->open_channel(ChannelKind::kReply, route.webview_label, route.callback)
            ->send(std::move(answer));
        return;
      }
      core->evaluate_now(route.webview_label,
                         run_callback_script(route.callback, reply_value_expression(answer.json)));
      return;
    case InvokeAnswer::Kind::kBytes:
      if (route.reply_channel_allowed) {
        core->open_channel(ChannelKind::kReply, route.webview_label, route.callback)
            ->send(std::move(answer));
        return;
      }
      core->evaluate_now(route.webview_label,
                         run_callback_script(route.callback, bytes_json_array(answer.bytes)));
      return;
  }
}

}  // namespace

void serve_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                          const std::shared_ptr<Bridge::Core>& core) noexcept {
  try {
    WebKitWebView* view = core->view_of(manager);
    if (view == nullptr) return;  // no attached view shows this content
    auto labels = core->labels_of(view);

    JSCValue* value = webkit_javascript_result_get_js_value(message);
    GCharPtr text(jsc_value_to_string(value));
    // The page is judged by the document the view last committed to, not by the view's address,
    // which names a new page as soon as it starts loading while the old one still runs. The
    // engine does not say which frame posted; only the top document of an admitted page knows
    // the invoke key that dispatch requires, so other frames are dropped there.
    auto page_url = url::parse(core->committed_uri_of(view));
    if (!page_url) page_url = url::parse("about:blank");

    auto parsed = parse_script_message(text ? text.get() : "", *page_url);
    if (!parsed) {
      core->evaluate_now(labels->webview_label, console_error_script(parsed.error()));
      return;
    }
    InvokeRequest& request = parsed->request;
    request.webview_label = labels->webview_label;
    request.window_label = labels->window_label;

    ReplyRoute route{
        core, request.webview_label, request.callback, request.error,
        request.command != kFetchChannelDataCommand && !parsed->custom_protocol_ipc_blocked};
    Resolver resolver(
        [route = std::move(route)](InvokeAnswer answer) { reply(route, std::move(answer)); },
        [weak = std::weak_ptr(core), label = request.webview_label](std::uint32_t id) {
          auto strong = weak.lock();
          return strong ? strong->open_channel(ChannelKind::kPage, label, id) : nullptr;
        });
    dispatch(core->table, request, resolver);
  } catch (...) {
    // Nothing can be answered without a readable record; the page's call stays open.
  }
}

}  // namespace talvo::bridge
