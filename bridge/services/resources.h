// Objects the shell holds for a page (images, menus and their items), named by resource id. Each
// web view has a table of its own; ids come from one counter and are never reused in a run.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/bridge.h"

namespace talvo::bridge::services {

using Rid = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // The bytes this resource keeps alive, counted against the page's budget.
  virtual std::size_t weight() const { return 0; }
};

// What one page may hold at once; beyond this, adding fails until it closes some.
struct ResourceLimits {
  std::size_t count = 65536;
  std::size_t weight = std::size_t{1} << 30;  // 1 GiB
};

// How long one batch of a page's release may hold the main thread: well within a frame.
inline constexpr std::chrono::microseconds kReleaseBatchTime{3000};

// Any thread; every member takes the table's lock. Resources are destroyed outside the lock.
// Adding, finding, looking up the id of and closing one resource cost O(log n) in the page's
// count.
class ResourceTable {
 public:
  explicit ResourceTable(ResourceLimits limits = {}) : limits_(limits) {}
  // Destroys at once what is still waiting to be released.
  ~ResourceTable();
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  // Stores the resource in the view's table under a new id.
  //   "too many resources in this page (at most N): close some first"
  //   "the resources of this page would hold more than N bytes: close some first"
  std::expected<Rid, std::string> add(std::string_view webview_label,
                                      std::shared_ptr<Resource> resource);
  // Whether `weight` more bytes fit in the view's budget now, with add's text when they do not.
  std::expected<void, std::string> check_room(std::string_view webview_label,
                                              std::size_t weight) const;
  // The resource, or null when the id is not open in that view's table.
  std::shared_ptr<Resource> find(std::string_view webview_label, Rid rid) const;
  // The resource as `T`:
  //   not open in that view:  "resource not found: RID"
  //   another kind:           "resource RID is not KIND_TEXT"
  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> get(std::string_view webview_label, Rid rid,
                                                     std::string_view kind_text) const {
    std::shared_ptr<Resource> found = find(webview_label, rid);
    if (found == nullptr) return std::unexpected(not_found_text(rid));
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (typed == nullptr) {
      return std::unexpected("resource " + std::to_string(rid) + " is not " +
                             std::string(kind_text));
    }
    return typed;
  }
  // The id under which the resource is open in that view, or 0 when it is not.
  Rid id_of(std::string_view webview_label, const Resource* resource) const;
  // Releases one id: "resource not found: RID" when it is not open in that view.
  std::expected<void, std::string> close(std::string_view webview_label, Rid rid);
  // Releases every resource of the view: its ids are gone at once. The resources are destroyed
  // newest first, as many as fit in one batch now and the rest in batches of the same length
  // from idle callbacks of the default main context, so that a page that held many does not
  // freeze the window when it goes.
  void clear(std::string_view webview_label);
  std::size_t count(std::string_view webview_label) const;
  // Whether resources of pages that went are still waiting to be destroyed.
  bool releasing() const;

  static std::string not_found_text(Rid rid);

 private:
  struct PageTable {
    std::map<Rid, std::shared_ptr<Resource>> entries;
    // The ids of each resource, for id_of.
    std::unordered_multimap<const Resource*, Rid> ids;
    std::size_t weight = 0;
  };
  using Released = std::vector<std::shared_ptr<Resource>>;

  // Destroys resources from the back of `released` for one batch's time; true when none is left.
  static bool release_batch(Released& released);
  std::string over_weight_text() const;
  static gboolean release_later(gpointer self) noexcept;

  ResourceLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, PageTable, std::less<>> pages_;
  // What pages that went still hold, the next to destroy at the back; the idle source that
  // destroys them while there are any.
  Released releasing_;
  guint release_source_ = 0;
};

// The service "resources": `close`.
class ResourcesService final : public Service {
 public:
  explicit ResourcesService(std::shared_ptr<ResourceTable> table);
  std::string name() const override { return "resources"; }
  // The page's resources go with it.
  void page_gone(std::string_view webview_label) override { table_->clear(webview_label); }

 private:
  static const Command kCommands[];
  InvokeAnswer close(const ServiceCall& call);

  std::shared_ptr<ResourceTable> table_;
};

}  // namespace talvo::bridge::services
