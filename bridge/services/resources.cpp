#include "bridge/services/resources.h"

#include <vector>

namespace talvo::bridge::services {

namespace {

// One counter for every table, so that an id names one resource for the whole run. Ids start at
// 1: a page may test an id for truth.
std::atomic<Rid> g_next_rid{1};

}  // namespace

InvokeAnswer error_text(std::string_view text) {
  return InvokeAnswer{InvokeAnswer::Kind::kError,
                      nlohmann::json(std::string(text))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      {}};
}

std::string ResourceTable::not_found_text(Rid rid) {
  return "resource not found: " + std::to_string(rid);
}

std::expected<Rid, std::string> ResourceTable::add(std::string_view webview_label,
                                                   std::shared_ptr<Resource> resource) {
  const std::size_t weight = resource->weight();
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  if (page == pages_.end()) page = pages_.emplace(std::string(webview_label), PageTable{}).first;
  PageTable& table = page->second;
  if (table.entries.size() >= limits_.count) {
    return std::unexpected("too many resources in this page (at most " +
                           std::to_string(limits_.count) + "): close some first");
  }
  if (weight > limits_.weight - table.weight) {
    return std::unexpected("the resources of this page would hold more than " +
                           std::to_string(limits_.weight) + " bytes: close some first");
  }
  const Rid rid = g_next_rid.fetch_add(1);
  table.entries.emplace(rid, std::move(resource));
  table.weight += weight;
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(std::string_view webview_label, Rid rid) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  if (page == pages_.end()) return nullptr;
  auto entry = page->second.entries.find(rid);
  return entry == page->second.entries.end() ? nullptr : entry->second;
}

Rid ResourceTable::id_of(std::string_view webview_label, const Resource* resource) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  if (page == pages_.end()) return 0;
  for (const auto& [rid, entry] : page->second.entries) {
    if (entry.get() == resource) return rid;
  }
  return 0;
}

std::expected<void, std::string> ResourceTable::close(std::string_view webview_label, Rid rid) {
  std::shared_ptr<Resource> released;
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(webview_label);
    if (page == pages_.end()) return std::unexpected(not_found_text(rid));
    auto entry = page->second.entries.find(rid);
    if (entry == page->second.entries.end()) return std::unexpected(not_found_text(rid));
    released = std::move(entry->second);
    page->second.entries.erase(entry);
    page->second.weight -= released->weight();
  }
  // `released` is destroyed here, outside the lock: a menu's destruction calls into GTK.
  return {};
}

void ResourceTable::clear(std::string_view webview_label) {
  PageTable released;
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(webview_label);
    if (page == pages_.end()) return;
    released = std::move(page->second);
    pages_.erase(page);
  }
}

std::size_t ResourceTable::count(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview_label);
  return page == pages_.end() ? 0 : page->second.entries.size();
}

bool ResourcesService::handle(std::string_view command, const InvokeRequest& request,
                              const Resolver& resolver) {
  if (command != "close") return false;
  auto rid = arg_u32("close", "rid", request.body);
  if (!rid) {
    resolver.resolve(error_text(rid.error()));
    return true;
  }
  auto closed = table_->close(request.webview_label, *rid);
  resolver.resolve(closed ? InvokeAnswer::ok_json_text("null") : error_text(closed.error()));
  return true;
}

}  // namespace talvo::bridge::services
