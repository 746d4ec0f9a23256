#pragma once
// A fixed set of threads that help scrapes encode large replies, shared by every
// scrape of an endpoint, so that the threads stay bounded however many scrapes run.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mailgauge::prom {

// Up to size threads, started on first use and joined by the destructor (which
// must not run on one of them). A task must not wait on a client: it runs while
// others may need the thread. Thread-safe.
class EncodeHelpers {
 public:
  explicit EncodeHelpers(unsigned size) : size_(size) {}
  ~EncodeHelpers();
  EncodeHelpers(const EncodeHelpers&) = delete;
  EncodeHelpers& operator=(const EncodeHelpers&) = delete;

  unsigned Size() const { return size_; }

  // Runs task on a helper that has nothing else to do; false, with task not run,
  // when every helper is busy (or none can be started): the caller does the work.
  bool TryRun(std::function<void()> task);

 private:
  void loop();

  const unsigned size_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  unsigned busy_ = 0;  // tasks handed out and not finished
  bool stop_ = false;
};

}  // namespace mailgauge::prom
