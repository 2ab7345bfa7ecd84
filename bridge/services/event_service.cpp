#include "bridge/services/event_service.h"

#include "bridge/page_scripts.h"
#include "platform/invoke.h"

namespace talvo::bridge::services {

namespace {

using nlohmann::json;

}  // namespace

// What a command works on, copied off the request for the worker.
struct EventService::WorkerCall {
  std::string command;
  InvokeBody body;
  std::string webview_label;
  std::uint64_t generation = 0;  // the page load that made the call
  Resolver resolver;
};

namespace {

using WorkerCall = EventService::WorkerCall;

std::expected<std::string, std::string> arg_event_name(const WorkerCall& call) {
  auto name = arg_name(call.command, "event", call.body);
  if (!name) return name;
  if (!is_valid_event_name(*name)) {
    return std::unexpected(invalid_args_text(call.command, "event", kInvalidEventNameText));
  }
  return name;
}

std::expected<EventTarget, std::string> arg_target(const WorkerCall& call) {
  auto value = arg_value(call.command, "target", call.body);
  if (!value) return std::unexpected(value.error());
  auto target = decode_event_target(**value);
  if (!target) return std::unexpected(invalid_args_text(call.command, "target", target.error()));
  return target;
}

// The optional payload; absent and null are the same.
json arg_payload(const WorkerCall& call) {
  const auto* body = std::get_if<json>(&call.body);
  if (body == nullptr || !body->is_object()) return nullptr;
  auto it = body->find("payload");
  return it == body->end() ? json(nullptr) : *it;
}

void fail(const WorkerCall& call, const std::string& text) {
  call.resolver.resolve(InvokeAnswer::error(text));
}

}  // namespace

std::string EventService::page_script() const { return event_service_script(); }

template <void (EventService::*run)(const EventService::WorkerCall&)>
void EventService::on_worker(Service& service, const ServiceCall& call) {
  auto& self = static_cast<EventService&>(service);
  // The page load is taken here, on the main thread, while the calling page is still current.
  WorkerCall copied{std::string(call.command), call.request.body, call.request.webview_label,
                    self.table_->generation(call.request.webview_label), call.resolver};
  self.tasks_.post([&self, copied = std::move(copied)] { (self.*run)(copied); });
}

const Service::Command EventService::kCommands[] = {
    {"listen", on_worker<&EventService::listen>},
    {"unlisten", on_worker<&EventService::unlisten>},
    {"emit", on_worker<&EventService::emit>},
    {"emit_to", on_worker<&EventService::emit_to>},
};

EventService::EventService(TaskRunner& tasks) : Service(kCommands), tasks_(tasks) {}

void EventService::listen(const WorkerCall& call) {
  auto event = arg_event_name(call);
  if (!event) return fail(call, event.error());
  auto target = arg_target(call);
  if (!target) return fail(call, target.error());
  auto handler = arg_u32(call.command, "handler", call.body);
  if (!handler) return fail(call, handler.error());
  // Checked again when the listener joins: other listens may be on their way meanwhile.
  if (auto room = table_->room(call.webview_label, call.generation); !room) {
    return fail(call, room.error());
  }
  auto id = next_event_id();
  if (!id) return fail(call, "no event id is left in this run");
  std::string script =
      listener_registration_script(*event, *id, dump_json(to_json(*target)), *handler);
  // The listener joins the table only once the page holds its registry entry, so that no
  // delivery names an id the page does not know yet.
  bridge().evaluate_checked(
      call.webview_label, std::move(script), kRegistrationTimeout,
      [table = table_, call, event = std::move(*event), target = std::move(*target),
       id = *id](std::expected<void, std::string> ran) {
        if (!ran) return fail(call, ran.error());
        if (auto added = table->add(call.webview_label, call.generation, event, {id, target});
            !added) {
          return fail(call, added.error());
        }
        call.resolver.resolve(InvokeAnswer::ok(id));
      });
}

void EventService::unlisten(const WorkerCall& call) {
  auto event = arg_event_name(call);
  if (!event) return fail(call, event.error());
  auto id = arg_u32(call.command, "eventId", call.body);
  if (!id) return fail(call, id.error());
  table_->remove(call.webview_label, *event, *id);
  call.resolver.resolve(InvokeAnswer::ok(nullptr));
}

// The emitting page gets its own deliveries before the answer: a page that emits and waits for
// its listener then runs the listener first, and takes the answer after it.
// A page that could not be given the payload makes the emit fail, after the others got theirs.
void EventService::answer_after_deliveries(const WorkerCall& call,
                                           const std::expected<void, std::string>& delivered) {
  bridge().after_evaluations(call.webview_label, [resolver = call.resolver, delivered] {
    resolver.resolve(delivered ? InvokeAnswer::ok(nullptr)
                               : InvokeAnswer::error(delivered.error()));
  });
}

void EventService::emit(const WorkerCall& call) {
  auto event = arg_event_name(call);
  if (!event) return fail(call, event.error());
  auto delivered = deliver(table_->for_emit(*event), *event, dump_json(arg_payload(call)));
  answer_after_deliveries(call, delivered);
}

void EventService::emit_to(const WorkerCall& call) {
  auto target = arg_target(call);
  if (!target) return fail(call, target.error());
  auto event = arg_event_name(call);
  if (!event) return fail(call, event.error());
  auto delivered =
      deliver(table_->for_emit_to(*target, *event), *event, dump_json(arg_payload(call)));
  answer_after_deliveries(call, delivered);
}

std::expected<void, std::string> EventService::deliver(const std::vector<Delivery>& deliveries,
                                                       std::string_view event,
                                                       const std::string& payload_json) {
  std::expected<void, std::string> delivered;
  const bool large = payload_json.size() > kInlineEventPayloadLimit;
  for (const Delivery& delivery : deliveries) {
    if (!large) {
      bridge().evaluate(delivery.webview_label,
                        event_delivery_script(event, payload_json, delivery.ids));
    } else if (delivery.ids.empty()) {
      // Nobody there hears it: the page gets the delivery, without the payload it would not use.
      bridge().evaluate(delivery.webview_label, event_delivery_script(event, "null", {}));
    } else {
      // Each page fetches (and so removes) its own copy; a page that leaves too much unfetched
      // gets no more until it fetches some.
      auto data_id = bridge().stash_for_fetch(delivery.webview_label, payload_json);
      if (!data_id) {
        delivered = std::unexpected(data_id.error());
        continue;
      }
      bridge().evaluate(delivery.webview_label,
                        fetched_event_delivery_script(event, *data_id, delivery.ids));
    }
  }
  return delivered;
}

void EventService::emit_window_event(std::string_view window_label, std::string_view event,
                                     const json& payload) {
  auto deliveries = table_->for_window_event(window_label, event);
  if (deliveries.empty()) return;
  (void)deliver(deliveries, event, dump_json(payload));
}

void EventService::emit_webview_event(std::string_view webview_label, std::string_view event,
                                      const json& payload) {
  auto deliveries = table_->for_webview_event(webview_label, event);
  if (deliveries.empty()) return;
  (void)deliver(deliveries, event, dump_json(payload));
}

bool EventService::cancels_close(std::string_view window_label) const {
  return table_->cancels_close(window_label);
}

// Whether a reload clears the view's listeners is this program's choice: it does. The old page's
// ids are gone from the page with its registry, and a page that listens again after every
// reload would otherwise make the table grow without bound.
void EventService::page_gone(std::string_view webview_label) { table_->clear(webview_label); }

}  // namespace talvo::bridge::services
