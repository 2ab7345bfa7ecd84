/*
 * Keeps the objects that pages hold, in one table per web view label, and hands out ids for them
 * within limits of count and weight. Closing an id or clearing a page moves the shared pointers
 * out under the lock and drops them after it is released, so a destructor may take its time or use
 * the table again. What a cleared page leaves after one batch waits in a single list shared by all
 * pages, which one idle source works through.
 */
#include "bridge/services/resources.h"

#include <vector>

namespace talvo::bridge::services {

namespace {

// One counter for every table, so that an id names one resource for the whole run. Ids start at
// 1: a page may test an id for truth.
std::atomic<Rid> g_next_rid{1};

}  // namespace

std::string ResourceTable::not_found_text(Rid rid) {
  return "resource not found: " + std::to_string(rid);
}

// Called by `add` with the lock held, so it must not take the lock itself.
std::string ResourceTable::over_weight_text() const {
  return "the resources of this page would hold more than " + std::to_string(limits_.weight) +
         " bytes: close some first";
}

// Only a look ahead: nothing is reserved, and `add` checks again.
std::expected<void, std::string> ResourceTable::check_room(std::string_view webview_label,
                                                           std::size_t weight) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  const std::size_t held = page == pages_.end() ? 0 : page->second.weight;
  // `held` never exceeds the limit, so the subtraction cannot wrap, while held + weight could.
  // With a limit of 100 and 70 held, 30 more fit and 31 do not.
  if (weight > limits_.weight - held) return std::unexpected(over_weight_text());
  return {};
}

std::expected<Rid, std::string> ResourceTable::add(std::string_view webview_label,
                                                   std::shared_ptr<Resource> resource) {
  // Asked before the lock is taken; `resource` must not be null.
  const std::size_t weight = resource->weight();
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  if (page == pages_.end()) page = pages_.emplace(std::string(webview_label), PageTable{}).first;
  PageTable& table = page->second;
  if (table.entries.size() >= limits_.count) {
    return std::unexpected("too many resources in this page (at most " +
                           std::to_string(limits_.count) + "): close some first");
  }
  if (weight > limits_.weight - table.weight) return std::unexpected(over_weight_text());
  // Taken after both checks, so a refused resource uses up no id. The counter is atomic because
  // each table has a lock of its own.
  const Rid rid = g_next_rid.fetch_add(1);
  // Must come before the next line, which moves the pointer away.
  table.ids.emplace(resource.get(), rid);
  table.entries.emplace(rid, std::move(resource));
  table.weight += weight;
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(std::string_view webview_label, Rid rid) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  if (page == pages_.end()) return nullptr;
  auto entry = page->second.entries.find(rid);
  // The caller shares ownership, so the object outlives a close that happens meanwhile.
  return entry == page->second.entries.end() ? nullptr : entry->second;
}

Rid ResourceTable::id_of(std::string_view webview_label, const Resource* resource) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  if (page == pages_.end()) return 0;
  // The earliest id, should the same object have been stored more than once.
  auto [first, last] = page->second.ids.equal_range(resource);
  // 0 can mean "not open" because ids start at 1.
  Rid rid = 0;
  for (auto id = first; id != last; ++id) {
    if (rid == 0 || id->second < rid) rid = id->second;
  }
  return rid;
}

std::expected<void, std::string> ResourceTable::close(std::string_view webview_label, Rid rid) {
  // Declared outside the block so that it outlives the lock.
  std::shared_ptr<Resource> released;
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(webview_label);
    if (page == pages_.end()) return std::unexpected(not_found_text(rid));
    auto entry = page->second.entries.find(rid);
    if (entry == page->second.entries.end()) return std::unexpected(not_found_text(rid));
    released = std::move(entry->second);
    page->second.entries.erase(entry);
    // The weight is asked again here, under the lock: it must be the same as when the resource was
    // added, and weight() must not call the table.
    page->second.weight -= released->weight();
    auto [first, last] = page->second.ids.equal_range(released.get());
    // The same object may be open under other ids too, so only the pair with this id goes.
    for (auto id = first; id != last; ++id) {
      if (id->second == rid) {
        page->second.ids.erase(id);
        break;
      }
    }
  }
  // `released` is destroyed here, outside the lock: a menu's destruction calls into GTK.
  return {};
}

ResourceTable::~ResourceTable() {
  // The source holds a bare pointer to this table and must not run after it is gone.
  if (release_source_ != 0) g_source_remove(release_source_);
  // Newest first, as in the batches.
  while (!releasing_.empty()) releasing_.pop_back();
}

bool ResourceTable::release_batch(Released& released) {
  const auto end = std::chrono::steady_clock::now() + kReleaseBatchTime;
  while (!released.empty()) {
    released.pop_back();
    // The clock is read after a resource is destroyed, so each batch makes progress however slow a
    // destructor is.
    if (std::chrono::steady_clock::now() >= end) break;
  }
  return released.empty();
}

void ResourceTable::clear(std::string_view webview_label) {
  Released released;
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(webview_label);
    if (page == pages_.end()) return;
    released.reserve(page->second.entries.size());
    // Oldest first, so that the newest is destroyed first: a GTK menu leaves the toolkit's list
    // of toplevel windows, which is kept newest first, in one step then.
    for (auto& [rid, resource] : page->second.entries) released.push_back(std::move(resource));
    // The ids and the weight go too, so a new page with this label starts from nothing.
    pages_.erase(page);
  }
  if (release_batch(released)) return;
  std::lock_guard lock(mutex_);
  // Another page's rest may be waiting: this one goes after it.
  released.insert(released.end(), std::make_move_iterator(releasing_.begin()),
                  std::make_move_iterator(releasing_.end()));
  // The back is destroyed first: a rest of a1, a2 with b1, b2 already waiting becomes a1, a2, b1,
  // b2, and b2 goes next.
  releasing_ = std::move(released);
  // A source that is already set will reach this rest as well.
  if (release_source_ == 0) {
    release_source_ =
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &ResourceTable::release_later, this, nullptr);
  }
}

gboolean ResourceTable::release_later(gpointer data) noexcept {
  auto* self = static_cast<ResourceTable*>(data);
  Released batch;
  {
    std::lock_guard lock(self->mutex_);
    batch = std::move(self->releasing_);
    self->releasing_.clear();
  }
  // Runs without the lock, so `clear` may add to the list meanwhile.
  const bool done = release_batch(batch);
  std::lock_guard lock(self->mutex_);
  // The list is checked and the id reset under one lock, so `clear` either adds its rest before
  // this test or finds 0 and starts a new source.
  if (done && self->releasing_.empty()) {
    self->release_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  // Whatever was added meanwhile is newer and goes first.
  batch.insert(batch.end(), std::make_move_iterator(self->releasing_.begin()),
               std::make_move_iterator(self->releasing_.end()));
  self->releasing_ = std::move(batch);
  return G_SOURCE_CONTINUE;
}

bool ResourceTable::releasing() const {
  std::lock_guard lock(mutex_);
  return !releasing_.empty();
}

std::size_t ResourceTable::count(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  return page == pages_.end() ? 0 : page->second.entries.size();
}

const Service::Command ResourcesService::kCommands[] = {
    {"close", answers<&ResourcesService::close>},
};

ResourcesService::ResourcesService(std::shared_ptr<ResourceTable> table)
    : Service(kCommands), table_(std::move(table)) {}

InvokeAnswer ResourcesService::close(const ServiceCall& call) {
  auto rid = arg_u32(call.command, "rid", call.args());
  if (!rid) return InvokeAnswer::error(rid.error());
  // The label comes from the request, so an id is looked up only in the calling page's own table.
  auto closed = table_->close(call.request.webview_label, *rid);
  return closed ? InvokeAnswer::ok_json_text("null") : InvokeAnswer::error(closed.error());
}

}  // namespace talvo::bridge::services
