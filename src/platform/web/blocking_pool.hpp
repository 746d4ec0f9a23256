#pragma once
// Threads for handlers that may block (a scrape waiting on Dovecot). The pool grows
// on demand up to a bound, so a task does not queue behind other blocking tasks
// while there is room: each one is bounded by its own deadline. Beyond the bound a
// task waits for a free thread, in a queue of bounded length and for a bounded
// time, and is refused (gets false) when either runs out: the thread count stays
// bounded whatever the clients do. Threads idle for a while end.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mailgauge::web::detail {

struct PoolLimits {
  size_t Threads = 64;                        // running at once
  size_t Queue = 256;                         // waiting for a thread
  std::chrono::milliseconds Wait{5000};       // longest wait for a thread
  std::chrono::milliseconds IdleExit{30000};  // an idle thread ends after this
};

// Thread-safe: everything is guarded by mu_. The destructor stops the pool and joins
// every thread, so it must not run on one of them.
class BlockingPool {
 public:
  // A task gets true to run, false when the pool stopped or refused it (see Busy).
  using Task = std::function<void(bool run)>;

  explicit BlockingPool(PoolLimits limits = {}) : limits_(limits) {}
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs task on an idle thread or a new one. At the thread bound (or when no thread
  // can be started) the task waits for the next free one; with the queue full, or
  // once its wait has passed, it gets false.
  void Submit(Task task);
  // Refuses further tasks (they get false), wakes idle threads; returns how many
  // tasks are still running.
  int Stop();
  // Joins every thread; waits for running tasks. Not from a task.
  void Join();

 private:
  struct Queued {
    BlockingPool::Task Task;
    std::chrono::steady_clock::time_point Deadline;
  };
  void loop();
  // Refuses queued tasks whose wait has passed (all of them once stopped); runs
  // while tasks wait, on a thread of its own.
  void reap();
  std::vector<std::thread> takeFinished();

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that left loop(), to join
  int idle_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  std::condition_variable reaper_cv_;
  std::thread reaper_;
  bool reaping_ = false;
};

}  // namespace mailgauge::web::detail
