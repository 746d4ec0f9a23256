#pragma once
// The exposition registry: collectors registered once at set-up, gathered on every scrape.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/prom/gather.hpp"
#include "platform/prom/metric.hpp"

namespace mailgauge::prom {

// Thread-safe: Register takes a lock; Gather may run on many threads at once.
class Registry {
 public:
  // Registers a collector with the descriptors it declares it will produce. One
  // that declares none is taken unchecked and may later produce any metric; checks
  // then happen at gather time. One that declares descriptors is refused when a
  // descriptor is invalid, clashes with one registered before, or when the same
  // set was registered already.
  utils::Status Register(std::shared_ptr<Collector> collector, const std::vector<Desc>& declared = {});

  // Runs every collector, checks every metric (help and kind per name, label names,
  // UTF-8 label values, duplicates), and sorts families by name and samples by
  // label values. Errors are collected, not thrown; see Gathered. The deadline,
  // when given, is handed to the collectors through their sink; growth, when
  // given, is told what the gather holds as metrics come in (see GatherSink).
  std::unique_ptr<Gathered> Gather(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                   GatherGrowth growth = nullptr) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  // What checked collectors declared, all guarded by mu_.
  std::set<std::string> desc_names_;                 // every declared name
  std::map<std::string, std::string> dims_by_name_;  // name -> help and label names
  std::set<std::string> collector_ids_;              // the sorted name set of each
};

}  // namespace mailgauge::prom
