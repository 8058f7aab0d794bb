#include "pkg/kr/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kr {
namespace {

struct Result {
  int value = -1;
  std::string err;  // an item's failure, carried like any result
};
using Pool = OrderedPool<int, Result>;

// A worker that doubles each item after a short random pause, so that
// batches finish out of order.
Pool::Work slowDoubler(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](std::span<int> items, std::span<Result> outs) {
    for (size_t k = 0; k < items.size(); k++) {
      std::this_thread::sleep_for(std::chrono::microseconds((*rng)() % 200));
      outs[k].value = items[k] * 2;
    }
  };
}

TEST(OrderedPoolTest, ReleasesInSubmissionOrderUnderRandomDelays) {
  static const struct {
    unsigned workers;
    size_t batch, max_pending;
    int items;
  } cases[] = {
      {1, 1, 1, 50},    {2, 16, 1024, 600}, {4, 3, 8, 600},
      {3, 16, 4, 300},  // room for less than a batch: workers must take partial batches
      {4, 7, 1000, 0},  // nothing submitted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, batch " << c.batch << ", room " << c.max_pending);
    std::atomic<unsigned> seeds{1};
    std::vector<int> released;  // only release touches it: calls never overlap
    std::atomic<int> released_count{0};
    std::atomic<int> most_in_flight{0};
    int submitted = 0;
    Pool pool({.workers = c.workers, .batch = c.batch, .max_pending = c.max_pending},
              [&] { return slowDoubler(seeds++); },
              [&](int& item, Result& out) {
                EXPECT_EQ(out.value, item * 2);
                released.push_back(item);
                released_count++;
              });
    for (int i = 0; i < c.items; i++) {
      ASSERT_TRUE(pool.Submit(i));
      submitted++;
      const int in_flight = submitted - released_count.load();
      if (in_flight > most_in_flight) most_in_flight = in_flight;
    }
    ASSERT_TRUE(pool.Finish());
    std::vector<int> want(c.items);
    for (int i = 0; i < c.items; i++) want[i] = i;
    EXPECT_EQ(released, want);
    EXPECT_LE(most_in_flight.load(), static_cast<int>(c.max_pending));
  }
}

TEST(OrderedPoolTest, SubmitWaitsWhileTheOldestItemHoldsTheRoom) {
  // Item 0 is held up: nothing can be released, so the producer must stop
  // after max_pending items however fast the other items are done.
  constexpr size_t kRoom = 20;
  std::mutex mu;
  std::condition_variable cv;
  bool open_gate = false;
  std::atomic<int> submitted{0};
  std::vector<int> released;
  Pool pool({.workers = 3, .batch = 1, .max_pending = kRoom},
            [&]() -> Pool::Work {
              return [&](std::span<int> items, std::span<Result> outs) {
                if (items[0] == 0) {
                  std::unique_lock<std::mutex> lock(mu);
                  cv.wait(lock, [&] { return open_gate; });
                }
                outs[0].value = items[0];
              };
            },
            [&](int& item, Result&) { released.push_back(item); });
  std::thread producer([&] {
    for (int i = 0; i < 100; i++) {
      if (!pool.Submit(i)) return;
      submitted++;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (submitted.load() < static_cast<int>(kRoom) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(submitted.load(), static_cast<int>(kRoom));
  // Give a producer that ignored the bound time to overrun it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(submitted.load(), static_cast<int>(kRoom));
  {
    std::lock_guard<std::mutex> lock(mu);
    open_gate = true;
  }
  cv.notify_all();
  producer.join();
  ASSERT_TRUE(pool.Finish());
  EXPECT_EQ(submitted.load(), 100);
  ASSERT_EQ(released.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(released[i], i);
}

TEST(OrderedPoolTest, AnErrorInTheMiddle) {
  // A failed item is a result like any other: it comes out in its place and
  // the rest go on, unless the consumer cancels on it.
  for (bool cancel_on_error : {false, true}) {
    SCOPED_TRACE(cancel_on_error ? "cancel on error" : "go on");
    std::unique_ptr<Pool> pool;
    std::vector<int> released;
    std::string seen_err;
    pool = std::make_unique<Pool>(
        Pool::Limits{.workers = 2, .batch = 4, .max_pending = 64},
        [&]() -> Pool::Work {
          return [](std::span<int> items, std::span<Result> outs) {
            for (size_t k = 0; k < items.size(); k++) {
              if (items[k] == 150) outs[k].err = "item 150 failed";
              outs[k].value = items[k];
            }
          };
        },
        [&](int& item, Result& out) {
          released.push_back(item);
          if (!out.err.empty()) {
            seen_err = out.err;
            if (cancel_on_error) pool->Cancel();
          }
        });
    int accepted = 0;
    for (int i = 0; i < 400; i++) accepted += pool->Submit(i);
    EXPECT_EQ(pool->Finish(), !cancel_on_error);
    EXPECT_EQ(seen_err, "item 150 failed");
    const int last = cancel_on_error ? 150 : 399;
    ASSERT_EQ(released.size(), static_cast<size_t>(last + 1));
    for (int i = 0; i <= last; i++) EXPECT_EQ(released[i], i);
    if (cancel_on_error) {
      EXPECT_FALSE(pool->Submit(1000));  // refused from then on
    } else {
      EXPECT_EQ(accepted, 400);
    }
  }
}

// Waits until ready() holds under mu; false when it has not after half a
// minute, which only keeps a broken pool from hanging the test.
template <typename Ready>
bool waitFor(std::mutex& mu, std::condition_variable& cv, Ready ready) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), ready);
}

TEST(OrderedPoolTest, CancelFromTheProducerReleasesAPrefix) {
  // Item 10 starts a batch whose work waits until the producer has
  // cancelled, so the cut falls at the same place on every run: items 0 to
  // 9 are released, and nothing from item 10 on, although every later
  // batch is done before the cancel.
  constexpr int kCut = 10, kItems = 40, kBatch = 5;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  int released_count = 0, worked = 0;
  std::vector<int> released;
  Pool pool({.workers = 2, .batch = kBatch, .max_pending = 50},
            [&]() -> Pool::Work {
              return [&](std::span<int> items, std::span<Result> outs) {
                if (items[0] == kCut) waitFor(mu, cv, [&] { return cancelled; });
                for (size_t k = 0; k < items.size(); k++) outs[k].value = items[k] * 2;
                std::lock_guard<std::mutex> lock(mu);
                worked += static_cast<int>(items.size());
                cv.notify_all();
              };
            },
            [&](int& item, Result&) {
              released.push_back(item);
              std::lock_guard<std::mutex> lock(mu);
              released_count++;
              cv.notify_all();
            });
  for (int i = 0; i < kItems; i++) ASSERT_TRUE(pool.Submit(i));
  ASSERT_TRUE(waitFor(mu, cv, [&] { return released_count == kCut && worked == kItems - kBatch; }));
  pool.Cancel();
  {
    std::lock_guard<std::mutex> lock(mu);
    cancelled = true;
  }
  cv.notify_all();
  EXPECT_FALSE(pool.Submit(kItems));
  EXPECT_FALSE(pool.Finish());
  std::vector<int> want(kCut);
  for (int i = 0; i < kCut; i++) want[i] = i;
  EXPECT_EQ(released, want);
}

TEST(OrderedPoolTest, DestroyingThePoolDropsTheWorkNotStarted) {
  // One worker is held inside item 0 while nine more items wait behind it
  // and the producer waits for room for the eleventh. The pool is then
  // destroyed: the producer's Submit fails, which lets item 0 finish, and
  // none of the waiting items may be worked on after that.
  constexpr int kRoom = 10;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, refused = false;
  std::atomic<int> worked{0};
  std::atomic<int> released{0};
  auto owned = std::make_unique<Pool>(
      Pool::Limits{.workers = 1, .batch = 1, .max_pending = kRoom},
      [&]() -> Pool::Work {
        return [&](std::span<int> items, std::span<Result>) {
          if (items[0] == 0) {
            {
              std::lock_guard<std::mutex> lock(mu);
              started = true;
            }
            cv.notify_all();
            waitFor(mu, cv, [&] { return refused; });
          }
          worked++;
        };
      },
      [&](int&, Result&) { released++; });
  Pool* pool = owned.get();
  std::thread producer([&] {
    for (int i = 0; i <= kRoom; i++) {
      if (!pool->Submit(i)) break;
    }
    std::lock_guard<std::mutex> lock(mu);
    refused = true;
    cv.notify_all();
  });
  ASSERT_TRUE(waitFor(mu, cv, [&] { return started; }));
  owned.reset();
  producer.join();
  EXPECT_EQ(worked.load(), 1) << "items queued behind the first were worked on after the pool was destroyed";
  EXPECT_EQ(released.load(), 0);
}

TEST(OrderedPoolTest, EachWorkerKeepsItsOwnState) {
  std::mutex mu;
  std::map<std::thread::id, int> made;    // make_work calls per thread
  std::set<std::thread::id> strangers;    // threads that ran a Work they did not make
  Pool pool({.workers = 3, .batch = 2, .max_pending = 100},
            [&]() -> Pool::Work {
              const std::thread::id owner = std::this_thread::get_id();
              {
                std::lock_guard<std::mutex> lock(mu);
                made[owner]++;
              }
              return [&, owner](std::span<int> items, std::span<Result> outs) {
                if (std::this_thread::get_id() != owner) {
                  std::lock_guard<std::mutex> lock(mu);
                  strangers.insert(std::this_thread::get_id());
                }
                for (size_t k = 0; k < items.size(); k++) outs[k].value = items[k];
              };
            },
            [](int&, Result&) {});
  for (int i = 0; i < 200; i++) ASSERT_TRUE(pool.Submit(i));
  ASSERT_TRUE(pool.Finish());
  EXPECT_EQ(made.size(), 3u);
  for (const auto& [id, calls] : made) EXPECT_EQ(calls, 1);
  EXPECT_TRUE(strangers.empty());
}

}  // namespace
}  // namespace kr
