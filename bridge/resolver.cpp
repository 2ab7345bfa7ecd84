/*
 * Hands a handler's answer to the sink at most once, on the main thread. The state is shared, so a
 * queued delivery keeps the sink alive even when the Resolver is gone.
 */
#include <glib.h>

#include <atomic>

#include "bridge/bridge.h"
#include "platform/main_thread.h"

namespace talvo::bridge {

struct Resolver::State {
  Sink sink;
  ChannelOpener channel_opener;
  std::atomic<bool> answered{false};
};

Resolver::Resolver(Sink sink, ChannelOpener channel_opener) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->channel_opener = std::move(channel_opener);
}

void Resolver::resolve(InvokeAnswer answer) const {
  // The exchange tests and sets in one step, so of two racing calls only one delivers; the other's
  // answer is dropped.
  if (state_->answered.exchange(true)) return;
  if (!state_->sink) return;
  // Answers reach the engine on the main thread only; a handler already there answers at once.
  if (g_main_context_is_owner(g_main_context_default())) {
    state_->sink(std::move(answer));
    return;
  }
  run_on_main(
      [state = state_, answer = std::move(answer)]() mutable { state->sink(std::move(answer)); });
}

bool Resolver::resolved() const { return state_->answered.load(); }

std::shared_ptr<Channel> Resolver::page_channel(std::uint32_t id) const {
  if (!state_->channel_opener) return nullptr;
  return state_->channel_opener(id);
}

}  // namespace talvo::bridge
