// Resource ids per page: unique in the run, released once, never reachable from another page.
#include "bridge/services/resources.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/bridge/services/service_fixture.h"

namespace talvo::bridge::services {
namespace {

// Exercises ResourceTable directly and through ResourcesService, using resources that count their
// live objects or note their destruction, so a test can see when the table lets go. A page is just
// a label: add stores a shared pointer under it and returns an id, and find, get and close need
// both label and id. Closing drops the table's reference, and clearing a page makes its ids
// invalid at once while destruction may continue in idle callbacks of the default main context.
// Tests that wait for that destruction must run the context themselves.
class Counted final : public Resource {
 public:
  explicit Counted(int& alive, std::size_t weight = 0) : alive_(alive), weight_(weight) {
    ++alive_;
  }
  // Runs when the last shared pointer goes, so the counter shows real destruction and not merely a
  // closed id.
  ~Counted() override { --alive_; }
  std::size_t weight() const override { return weight_; }

 private:
  int& alive_;
  std::size_t weight_;
};

// A second kind of resource, needed to ask for a Counted under an id that holds something else.
class Other final : public Resource {};

// Takes a while to destroy, as a GTK menu does, and notes the order.
class Slow final : public Resource {
 public:
  Slow(std::vector<int>& destroyed, int number) : destroyed_(destroyed), number_(number) {}
  ~Slow() override {
    // 100 microseconds each, so a few hundred objects take long enough to be split into batches.
    g_usleep(100);
    destroyed_.push_back(number_);
  }

 private:
  std::vector<int>& destroyed_;
  int number_;
};

// Each turn blocks until a callback is ready, so the condition is checked first: waiting with
// nothing left to release could hang.
void run_idle_callbacks(const ResourceTable& table) {
  while (table.releasing()) g_main_context_iteration(nullptr, TRUE);
}

std::pair<bool, nlohmann::json> close_call(ResourcesService& service, std::string label,
                                           nlohmann::json args) {
  auto answer = testing::call_service(service, "close", std::move(args), std::move(label));
  EXPECT_TRUE(answer.has_value()) << "close is served";
  // The expectation above does not stop the function, and an empty answer must not be read below.
  if (!answer) return {false, "no answer"};
  return {answer->kind != InvokeAnswer::Kind::kError, nlohmann::json::parse(answer->json)};
}

TEST(ResourceTable, IdsAreUniqueAcrossPagesAndNeverReused) {
  ResourceTable table;
  int alive = 0;
  std::set<Rid> seen;
  for (int i = 0; i < 5; ++i) {
    // Alternating between two pages catches ids counted per page, which would give both pages the
    // same number.
    for (const char* label : {"main", "other"}) {
      auto rid = table.add(label, std::make_shared<Counted>(alive));
      ASSERT_TRUE(rid.has_value());
      // Zero is what id_of returns for an object that is not open, so it cannot be a real id.
      EXPECT_NE(*rid, 0u);
      EXPECT_TRUE(seen.insert(*rid).second) << "id " << *rid << " given twice";
    }
  }
  // Closing does not make an id available again.
  ASSERT_TRUE(table.close("main", *seen.begin()).has_value());
  auto next = table.add("main", std::make_shared<Counted>(alive));
  ASSERT_TRUE(next.has_value());
  // The closed id is still in the set, so handing it out again would make this insert fail.
  EXPECT_TRUE(seen.insert(*next).second);
}

TEST(ResourceTable, ClosedForeignAndWrongKindIdsFail) {
  ResourceTable table;
  int alive = 0;
  const Rid mine = *table.add("main", std::make_shared<Counted>(alive));
  const Rid theirs = *table.add("other", std::make_shared<Counted>(alive));
  const Rid other_kind = *table.add("main", std::make_shared<Other>());

  EXPECT_NE(table.find("main", mine), nullptr);
  EXPECT_EQ(table.find("main", theirs), nullptr) << "another page's id";
  // A foreign id gets the same text as one that does not exist, so the message does not tell a
  // page what others have open.
  EXPECT_EQ(table.get<Counted>("main", theirs, "a counter").error(),
            "resource not found: " + std::to_string(theirs));
  // This id belongs to the page itself, so the message may say that the kind is wrong.
  EXPECT_EQ(table.get<Counted>("main", other_kind, "a counter").error(),
            "resource " + std::to_string(other_kind) + " is not a counter");
  // The reverse of find: from the object's address back to its id.
  EXPECT_EQ(table.id_of("main", table.find("main", mine).get()), mine);

  ASSERT_TRUE(table.close("main", mine).has_value());
  // The pointers returned by find above were temporaries, so the table held the last reference to
  // this one; the remaining object is the other page's.
  EXPECT_EQ(alive, 1) << "released on close";
  EXPECT_EQ(table.close("main", mine).error(), "resource not found: " + std::to_string(mine));
  EXPECT_EQ(table.close("main", theirs).error(), "resource not found: " + std::to_string(theirs));
  EXPECT_EQ(table.close("nobody", 1).error(), "resource not found: 1");
  EXPECT_NE(table.find("other", theirs), nullptr) << "untouched by the failed close";
}

TEST(ResourceTable, APageThatGoesReleasesOnlyItsOwn) {
  auto table = std::make_shared<ResourceTable>();
  ResourcesService service(table);
  int alive = 0;
  const Rid a = *table->add("main", std::make_shared<Counted>(alive));
  (void)*table->add("main", std::make_shared<Counted>(alive));
  const Rid b = *table->add("other", std::make_shared<Counted>(alive));
  service.page_gone("main");
  // Two of the three objects are gone by the time page_gone returns, without a turn of the main
  // context.
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(table->count("main"), 0u);
  EXPECT_EQ(table->find("main", a), nullptr);
  EXPECT_NE(table->find("other", b), nullptr);
  // A resource still used elsewhere outlives its id.
  auto held = table->find("other", b);
  // The id is dropped, but the pointer in held keeps the object, so the counter stays at 1 until
  // the reset.
  service.page_gone("other");
  EXPECT_EQ(alive, 1);
  held.reset();
  EXPECT_EQ(alive, 0);
}

TEST(ResourceTable, LimitsPerPage) {
  // Both limits are reached exactly. 60 + 41 = 101 is over the weight of 100, while 60 + 40 = 100
  // is accepted. The page then has two resources, so even one of weight 0 is refused, this time
  // for the count.
  ResourceTable table(ResourceLimits{.count = 2, .weight = 100});
  int alive = 0;
  ASSERT_TRUE(table.add("main", std::make_shared<Counted>(alive, 60)).has_value());
  EXPECT_EQ(table.add("main", std::make_shared<Counted>(alive, 41)).error(),
            "the resources of this page would hold more than 100 bytes: close some first");
  const Rid second = *table.add("main", std::make_shared<Counted>(alive, 40));
  EXPECT_EQ(table.add("main", std::make_shared<Counted>(alive)).error(),
            "too many resources in this page (at most 2): close some first");
  EXPECT_TRUE(table.add("other", std::make_shared<Counted>(alive, 100)).has_value())
      << "each page has its own budget";
  ASSERT_TRUE(table.close("main", second).has_value());
  EXPECT_TRUE(table.add("main", std::make_shared<Counted>(alive, 40)).has_value())
      << "closing gives room again";
  // Four were accepted and one of them closed. The refused objects died with the pointers passed
  // to add.
  EXPECT_EQ(alive, 4 - 1 + 0) << "the refused ones were never kept";
}

TEST(ResourceTable, IdOfFollowsAddAndClose) {
  ResourceTable table;
  int alive = 0;
  // Keeps the objects alive after their ids close, so no address is reused and asking id_of about
  // a closed one is meaningful.
  std::vector<std::shared_ptr<Counted>> held;
  std::vector<Rid> rids;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_shared<Counted>(alive));
    rids.push_back(*table.add("main", held.back()));
  }
  for (int i = 0; i < 100; i += 2) ASSERT_TRUE(table.close("main", rids[i]).has_value());
  for (int i = 0; i < 100; ++i) {
    // The even ones were closed and give 0; the odd ones keep the id they were given.
    EXPECT_EQ(table.id_of("main", held[i].get()), i % 2 == 0 ? 0 : rids[i]) << i;
    EXPECT_EQ(table.id_of("other", held[i].get()), 0u) << "not open in another page";
  }
  // The same object stored twice is open under its earlier id until that one closes.
  const Rid again = *table.add("main", held[1]);
  EXPECT_EQ(table.id_of("main", held[1].get()), rids[1]);
  ASSERT_TRUE(table.close("main", rids[1]).has_value());
  EXPECT_EQ(table.id_of("main", held[1].get()), again);
}

// A page that held many resources loses them at once; they are destroyed a batch at a time from
// idle callbacks, newest first, and the next page of the view starts with none.
TEST(ResourceTable, APageThatGoesIsGoneAtOnceAndFreedInBatches) {
  constexpr int kCount = 300;  // 30 ms of destruction: several batches
  std::vector<int> destroyed;
  // Held by pointer so that the test can destroy the table while releases are still pending.
  auto table = std::make_unique<ResourceTable>(ResourceLimits{.count = kCount});
  std::vector<Rid> old;
  for (int i = 0; i < kCount; ++i)
    old.push_back(*table->add("main", std::make_shared<Slow>(destroyed, i)));
  // The number -1 lies outside 0 to 299, so this object can be told from those of the cleared
  // page.
  const Rid kept = *table->add("other", std::make_shared<Slow>(destroyed, -1));

  table->clear("main");
  EXPECT_EQ(table->count("main"), 0u);
  EXPECT_TRUE(table->releasing());
  EXPECT_LT(destroyed.size(), static_cast<std::size_t>(kCount)) << "not all in one go";
  // With newest first, the last one may already be destroyed while the first still waits; neither
  // may be reachable.
  for (Rid rid : {old.front(), old.back()}) {
    EXPECT_EQ(table->find("main", rid), nullptr);
    EXPECT_EQ(table->close("main", rid).error(), ResourceTable::not_found_text(rid));
  }
  // The new page has its whole budget while the old one is still being destroyed.
  int alive = 0;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(table->add("main", std::make_shared<Counted>(alive)));
  // One more than 300 is refused, so the limit still holds for the new page while the old
  // resources no longer count towards it.
  EXPECT_EQ(table->add("main", std::make_shared<Counted>(alive)).error(),
            "too many resources in this page (at most 300): close some first");

  run_idle_callbacks(*table);
  // The size must be asserted before the loop below indexes the vector. The expected order runs
  // from 299 at index 0 down to 0 at index 299.
  ASSERT_EQ(destroyed.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(destroyed[i], kCount - 1 - i) << "newest first";
  EXPECT_NE(table->find("other", kept), nullptr);
  EXPECT_EQ(alive, kCount);

  // Two pages going one after the other, and the table itself going before the batches ran, as
  // when the program ends meanwhile: everything is destroyed once, and no callback is left.
  destroyed.clear();
  for (int i = 0; i < kCount; ++i) (void)table->add("side", std::make_shared<Slow>(destroyed, i));
  table->clear("side");
  table->clear("other");
  EXPECT_TRUE(table->releasing());
  // Destroying the table must release what is still waiting before it returns: the 300 of "side"
  // and the one of "other", 301 in total.
  table.reset();
  EXPECT_EQ(destroyed.size(), static_cast<std::size_t>(kCount + 1));
  // Runs whatever is still ready, without blocking. A callback left behind would run here, after
  // its table is gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(destroyed.size(), static_cast<std::size_t>(kCount + 1));
}

TEST(ResourcesService, CloseAnswersNullOrTheError) {
  auto table = std::make_shared<ResourceTable>();
  ResourcesService service(table);
  int alive = 0;
  const Rid rid = *table->add("main", std::make_shared<Counted>(alive));
  struct Row {
    const char* what;
    const char* label;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
  };
  const std::string id = std::to_string(rid);
  // The order of the rows matters, as they share one table: the foreign attempt must leave the
  // resource open for the second row, and the third repeats the close that has just succeeded.
  // Success is answered with null.
  const Row rows[] = {
      {"foreign page", "other", {{"rid", rid}}, false, "resource not found: " + id},
      {"open id", "main", {{"rid", rid}}, true, nullptr},
      {"closed id", "main", {{"rid", rid}}, false, "resource not found: " + id},
      {"missing key", "main", nlohmann::json::object(), false,
       "invalid args `rid` for command `close`: command close missing required key rid"},
      {"negative",
       "main",
       {{"rid", -1}},
       false,
       "invalid args `rid` for command `close`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& row : rows) {
    auto [ok, value] = close_call(service, row.label, row.args);
    EXPECT_EQ(ok, row.ok) << row.what;
    EXPECT_EQ(value, row.value) << row.what;
  }
  // Shows that the one successful close also released the object.
  EXPECT_EQ(alive, 0);
  // Calls handle directly, since the return value is what counts: false for a command that is not
  // served.
  InvokeRequest request;
  Resolver resolver([](InvokeAnswer) {});
  EXPECT_FALSE(service.handle("close_all", request, resolver));
}

}  // namespace
}  // namespace talvo::bridge::services
