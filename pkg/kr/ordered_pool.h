#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace kr {

// Runs work over a stream of items on a few threads and hands each item's
// result to a consumer in the order the items were submitted, whatever the
// order in which the work finishes.
//
// One producer thread calls Submit, then Finish (or Cancel). Workers take
// items in batches of consecutive items, so that a hand-off (and a wake-up)
// costs once per batch, not once per item. At most `max_pending` items are
// submitted but not yet released at any time: Submit waits for room beyond
// that, so memory follows the work in flight, not the length of the stream.
//
// release is called for one item at a time, never concurrently, in
// submission order, on whichever worker completed the oldest item, and
// without the pool's lock held: it may take time, and it may call Cancel.
//
// Item and Out must be movable; Out must be default-constructible.
template <typename Item, typename Out>
class OrderedPool {
 public:
  struct Limits {
    unsigned workers = 1;      // threads; at least one
    size_t batch = 16;         // consecutive items one worker takes at a time
    size_t max_pending = 1024;  // submitted items not yet released
  };

  // Handles one batch on a worker: fills outs[k] from items[k].
  using Work = std::function<void(std::span<Item> items, std::span<Out> outs)>;

  // make_work is called once on each worker thread, before its first batch;
  // the function it returns handles all of that thread's batches, so it may
  // hold state of its own (buffers, a file reader) without a lock.
  OrderedPool(const Limits& limits, std::function<Work()> make_work, std::function<void(Item&, Out&)> release)
      : batch_(std::max<size_t>(1, limits.batch)),
        max_pending_(std::max<size_t>(1, limits.max_pending)),
        release_(std::move(release)) {
    const unsigned workers = std::max(1u, limits.workers);
    for (unsigned w = 0; w < workers; w++) {
      threads_.emplace_back([this, make_work] { run(make_work()); });
    }
  }

  // Cancels what has not finished, and waits for the workers.
  ~OrderedPool() {
    Cancel();
    join();
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Queues item. Waits while max_pending items are unreleased. False, with
  // item dropped, once the pool is cancelled.
  bool Submit(Item item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cancelled_ && unreleased_ >= max_pending_) {
      // Woken once half the room is free, not for every released item.
      producer_waits_ = true;
      if (idle_ > 0) more_.notify_all();  // they take partial batches now
      room_.wait(lock, [this] { return cancelled_ || unreleased_ <= max_pending_ / 2; });
      producer_waits_ = false;
    }
    if (cancelled_) return false;
    slots_.push_back(Slot{std::move(item), Out(), false});
    total_++;
    unreleased_++;
    // One wake-up for each full batch that forms.
    const size_t waiting = total_ - next_;
    if (idle_ > 0 && waiting >= batch_ && waiting % batch_ == 0) more_.notify_one();
    return true;
  }

  // Waits until every submitted item has been worked on and released, then
  // ends the workers. False when the pool was cancelled.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    more_.notify_all();
    join();
    std::lock_guard<std::mutex> lock(mu_);
    return !cancelled_;
  }

  // Stops the pool: items not yet handed to a worker are dropped, batches in
  // work are finished but their results dropped, and release is called for
  // no item that it has not started on (it may be running for one when
  // Cancel returns). Safe from any thread, and from release itself. Finish
  // afterwards waits for the workers to stop and returns false.
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      stop_release_.store(true, std::memory_order_relaxed);
      slots_.clear();
    }
    more_.notify_all();
    room_.notify_all();
  }

 private:
  struct Slot {
    Item item;
    Out out;
    bool done;
  };

  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }

  void run(const Work& work) {
    std::vector<Item> items;
    std::vector<Out> outs;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // A full batch, or what there is once the producer is done or stuck
      // waiting for room.
      auto ready = [this] {
        const size_t waiting = total_ - next_;
        return cancelled_ || waiting >= batch_ || (waiting > 0 && (closed_ || producer_waits_)) || (closed_ && waiting == 0);
      };
      if (!ready()) {
        idle_++;
        more_.wait(lock, ready);
        idle_--;
      }
      if (cancelled_ || total_ == next_) return;
      const size_t start = next_;
      const size_t n = std::min(batch_, total_ - next_);
      next_ += n;
      items.clear();
      for (size_t k = 0; k < n; k++) items.push_back(std::move(slots_[start - first_ + k].item));
      outs.assign(n, Out());
      lock.unlock();
      work(std::span<Item>(items), std::span<Out>(outs));
      lock.lock();
      if (cancelled_) continue;
      // The slots are still there: the oldest unreleased item is at most
      // start, which is not done yet.
      for (size_t k = 0; k < n; k++) {
        Slot& slot = slots_[start - first_ + k];
        slot.item = std::move(items[k]);
        slot.out = std::move(outs[k]);
        slot.done = true;
      }
      releaseReady(lock);
    }
  }

  // Releases the done items at the head, in order. One thread releases at a
  // time; the others leave their items to it, and it looks again after each
  // run, so nothing done is left behind.
  void releaseReady(std::unique_lock<std::mutex>& lock) {
    if (releasing_) return;
    releasing_ = true;
    std::vector<Slot> ready;
    while (!cancelled_ && !slots_.empty() && slots_.front().done) {
      while (!slots_.empty() && slots_.front().done) {
        ready.push_back(std::move(slots_.front()));
        slots_.pop_front();
        first_++;
      }
      lock.unlock();
      for (Slot& slot : ready) {
        if (stop_release_.load(std::memory_order_relaxed)) break;
        release_(slot.item, slot.out);
      }
      const size_t released = ready.size();
      ready.clear();  // results go before the lock is taken again
      lock.lock();
      unreleased_ -= released;
      if (producer_waits_ && unreleased_ <= max_pending_ / 2) room_.notify_one();
    }
    releasing_ = false;
  }

  const size_t batch_;
  const size_t max_pending_;
  const std::function<void(Item&, Out&)> release_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable more_;  // workers wait for items
  std::condition_variable room_;  // the producer waits for room
  std::deque<Slot> slots_;        // slots_[0] is item number first_; a deque keeps its elements in place
  size_t first_ = 0;              // items released so far
  size_t next_ = 0;               // items handed to workers so far
  size_t total_ = 0;              // items submitted so far
  size_t unreleased_ = 0;         // submitted, and release not yet returned for them
  unsigned idle_ = 0;             // workers waiting for items
  bool producer_waits_ = false;
  bool closed_ = false;
  bool cancelled_ = false;
  bool releasing_ = false;
  std::atomic<bool> stop_release_{false};  // cancelled_, read without the lock
};

}  // namespace kr
