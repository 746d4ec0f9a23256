/*
 * Runs submitted tasks on worker threads that share one deque under mu_. Submit either queues a
 * task and wakes a worker or refuses it on the caller's thread; loop takes tasks from the front,
 * and a temporary reaper thread refuses those that waited too long. A worker that ends moves its
 * own thread object to finished_, for a later Submit or Join to join. Tasks are called and threads
 * joined with mu_ released.
 */
#include "platform/web/blocking_pool.hpp"

#include <system_error>

namespace mailgauge::web::detail {

BlockingPool::~BlockingPool() {
  Stop();
  Join();
}

std::vector<std::thread> BlockingPool::takeFinished() {
  std::vector<std::thread> out;
  out.swap(finished_);
  return out;
}

void BlockingPool::Submit(Task task) {
  std::vector<std::thread> reap;
  {
    std::unique_lock lock(mu_);
    if (stop_) {
      lock.unlock();
      task(false);
      return;
    }
    const auto waiting = static_cast<size_t>(tasks_.size());
    bool queued = false;
    // Tasks already waiting will use up idle threads first: with 2 idle and 2 waiting, this one
    // needs another thread.
    if (waiting >= static_cast<size_t>(idle_)) {
      // No idle thread is left for it: a new one, within the bound.
      if (threads_.size() < limits_.Threads) {
        try {
          std::thread t([this] { loop(); });
          threads_.emplace(t.get_id(), std::move(t));
        } catch (const std::system_error&) {
          queued = true;  // out of threads: the task waits for one that finishes
        }
      } else {
        queued = true;
      }
    }
    // Only waiting tasks beyond the idle threads count against the bound: 260 waiting and 4 idle
    // make 256, so a Queue of 256 refuses the next.
    if (queued && waiting - std::min<size_t>(waiting, static_cast<size_t>(idle_)) >= limits_.Queue) {
      lock.unlock();
      task(false);
      return;
    }
    tasks_.push_back(Queued{std::move(task), std::chrono::steady_clock::now() + limits_.Wait});
    cv_.notify_one();
    if (queued && !reaping_) {
      // An earlier reaper that has ended is still joinable, and assigning over a joinable
      // std::thread would terminate the process.
      if (reaper_.joinable()) reap.push_back(std::move(reaper_));
      try {
        reaper_ = std::thread([this] { this->reap(); });
        reaping_ = true;
      } catch (const std::system_error&) {
        // The task still runs once a thread is free; only its wait is unbounded.
      }
    }
    for (auto& t : takeFinished()) reap.push_back(std::move(t));
  }
  for (auto& t : reap) t.join();
}

void BlockingPool::reap() {
  std::unique_lock lock(mu_);
  while (!tasks_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Task> refused;
    while (!tasks_.empty() && (stop_ || tasks_.front().Deadline <= now)) {
      refused.push_back(std::move(tasks_.front().Task));
      tasks_.pop_front();
    }
    if (!refused.empty()) {
      lock.unlock();
      for (auto& t : refused) t(false);
      refused.clear();
      lock.lock();
      continue;
    }
    // Waits share one length, so the front's deadline is the earliest.
    reaper_cv_.wait_until(lock, tasks_.front().Deadline);
  }
  reaping_ = false;
}

void BlockingPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, limits_.IdleExit, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!woken || tasks_.empty()) break;
    Task task = std::move(tasks_.front().Task);
    tasks_.pop_front();
    const bool run = !stop_;
    if (run) ++busy_;
    lock.unlock();
    task(run);
    // Destroys what the task captured before mu_ is taken again, so its destructors do not run
    // under the lock.
    task = nullptr;
    lock.lock();
    if (run) --busy_;
  }
  // Hand the own thread object to whoever joins next.
  auto it = threads_.find(std::this_thread::get_id());
  // Join may already have taken the object and cleared threads_; then there is nothing to hand
  // over.
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

int BlockingPool::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
  reaper_cv_.notify_all();
  return busy_;
}

void BlockingPool::Join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : takeFinished()) all.push_back(std::move(t));
    if (reaper_.joinable()) all.push_back(std::move(reaper_));
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

}  // namespace mailgauge::web::detail
