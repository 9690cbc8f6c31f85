// A reading thread beside the writing thread: `produce` runs on a thread of
// its own and hands batches through a bounded queue to `consume`, which runs
// on the caller's thread (the one that owns the Store). Reading and parsing
// the logs then overlaps with SQLite's work, while the queue's bound keeps
// memory flat whatever the size of the logs.
//
// Batches reach `consume` in the order they were handed over. When `produce`
// throws, the batches handed over before the error are consumed and then the
// error is rethrown on the caller's thread. When `consume` throws, the
// producer is told to stop (its next hand-over returns false), is joined, and
// the error propagates to the caller. The worker never outlives the call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quelm::collect {

template <typename Batch>
class Handoff {
 public:
  explicit Handoff(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Producer: waits while the queue is full; false once the consumer stopped.
  bool push(Batch&& b) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return stopped_ || q_.size() < cap_; });
    if (stopped_) return false;
    q_.push_back(std::move(b));
    not_empty_.notify_one();
    return true;
  }

  // Producer: no more batches; `err` (when set) is rethrown by pop() after the
  // queued batches.
  void finish(std::exception_ptr err = nullptr) {
    std::lock_guard lk(mu_);
    done_ = true;
    err_ = std::move(err);
    not_empty_.notify_one();
  }

  // Consumer: the next batch, or absent at the end; rethrows the producer's error.
  std::optional<Batch> pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return done_ || !q_.empty(); });
    if (!q_.empty()) {
      std::optional<Batch> b(std::move(q_.front()));
      q_.pop_front();
      not_full_.notify_one();
      return b;
    }
    if (err_) std::rethrow_exception(err_);
    return std::nullopt;
  }

  // Consumer: abandons the rest; a waiting or later push returns false.
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    q_.clear();
    not_full_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Batch> q_;
  bool done_ = false, stopped_ = false;
  std::exception_ptr err_;
};

// Runs produce(emit) on a worker thread, where emit(Batch&&) returns false
// when the producer should give up, and consume(Batch&) on this thread.
template <typename Batch, typename Produce, typename Consume>
void run_pipelined(size_t capacity, Produce&& produce, Consume&& consume) {
  Handoff<Batch> q(capacity);
  std::thread worker([&] {
    try {
      produce([&](Batch&& b) { return q.push(std::move(b)); });
      q.finish();
    } catch (...) {
      q.finish(std::current_exception());
    }
  });
  try {
    while (auto b = q.pop()) consume(*b);
  } catch (...) {
    q.stop();
    worker.join();
    throw;
  }
  worker.join();
}

}  // namespace quelm::collect
