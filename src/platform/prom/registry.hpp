#pragma once
// The exposition registry: collectors registered once at set-up, gathered on every scrape.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/prom/metric.hpp"

namespace mailgauge::prom {

class Gathered;  // the compact, checked and sorted result of one gather (gather.hpp)

// Thread-safe: Register takes a lock; Gather may run on many threads at once.
class Registry {
 public:
  // Registers a collector. One that declares no descriptors is taken unchecked and
  // may later produce any metric; checks then happen at gather time.
  utils::Status Register(std::shared_ptr<Collector> collector);

  // Runs every collector, checks every metric (help and kind per name, label names,
  // UTF-8 label values, duplicates), and sorts families by name and samples by
  // label values. Errors are collected, not thrown; see Gathered.
  std::unique_ptr<Gathered> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace mailgauge::prom
