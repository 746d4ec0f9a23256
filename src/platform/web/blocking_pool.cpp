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
    tasks_.push_back(std::move(task));
    if (static_cast<int>(tasks_.size()) > idle_) {
      try {
        std::thread t([this] { loop(); });
        threads_.emplace(t.get_id(), std::move(t));
      } catch (const std::system_error&) {
        // Out of threads: the task waits for one that finishes.
      }
    }
    cv_.notify_one();
    reap = takeFinished();
  }
  for (auto& t : reap) t.join();
}

void BlockingPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, idle_exit_, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!woken || tasks_.empty()) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    const bool run = !stop_;
    if (run) ++busy_;
    lock.unlock();
    task(run);
    task = nullptr;
    lock.lock();
    if (run) --busy_;
  }
  // Hand the own thread object to whoever joins next.
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

int BlockingPool::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
  return busy_;
}

void BlockingPool::Join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : takeFinished()) all.push_back(std::move(t));
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

}  // namespace mailgauge::web::detail
