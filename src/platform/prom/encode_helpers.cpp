/*
 * Runs tasks on lazily started threads and refuses a task rather than let it wait behind others.
 * The destructor lets tasks already accepted finish before it joins.
 */
#include "platform/prom/encode_helpers.hpp"

#include <system_error>

namespace mailgauge::prom {

EncodeHelpers::~EncodeHelpers() {
  {
    const std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool EncodeHelpers::TryRun(std::function<void()> task) {
  {
    const std::lock_guard lock(mu_);
    if (stop_ || busy_ >= size_) return false;
    // busy_ counts queued tasks as well as running ones, so this keeps a thread for each accepted
    // task.
    if (threads_.size() <= busy_) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        return false;  // out of threads: the caller encodes alone
      }
    }
    ++busy_;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void EncodeHelpers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures before the lock is taken again.
    task = nullptr;
    lock.lock();
    --busy_;
  }
}

}  // namespace mailgauge::prom
