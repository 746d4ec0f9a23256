#pragma once
// Threads for handlers that may block (a scrape waiting on Dovecot). The pool grows
// on demand, so a task never queues behind other blocking tasks: each one is bounded
// by its own deadline, not by a queue. The number of tasks is bounded by the
// connections the server keeps (its descriptor budget). Threads idle for a while end.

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

// Thread-safe: everything is guarded by mu_. The destructor stops the pool and joins
// every thread, so it must not run on one of them.
class BlockingPool {
 public:
  // A task gets true to run, false when the pool stopped before it ran.
  using Task = std::function<void(bool run)>;

  explicit BlockingPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30)) : idle_exit_(idleExit) {}
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs task on an idle thread or a new one. If no thread can be started and none
  // is idle, the task waits for the next free one.
  void Submit(Task task);
  // Refuses further tasks (they get false), wakes idle threads; returns how many
  // tasks are still running.
  int Stop();
  // Joins every thread; waits for running tasks. Not from a task.
  void Join();

 private:
  void loop();
  std::vector<std::thread> takeFinished();

  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that left loop(), to join
  int idle_ = 0;
  int busy_ = 0;
  bool stop_ = false;
};

}  // namespace mailgauge::web::detail
