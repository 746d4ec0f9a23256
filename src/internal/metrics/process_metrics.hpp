#pragma once
// The six metrics about this process, read from the process file system and the
// resource limits at scrape time; nothing is kept between scrapes.

#include <cstdint>
#include <string>

#include "internal/exporter/registry.hpp"
#include "platform/prom/metric.hpp"

namespace mailgauge::metrics {

// The process metrics as a collector of their own. Immutable after construction;
// thread-safe. Each metric is left out where its source cannot be read.
class ProcessCollector : public exporter::Metric {
 public:
  explicit ProcessCollector(std::string proc_root = "/proc");

  // Sends the six descriptors: CPU, resident memory, open descriptors, descriptor
  // limit, virtual memory, start time.
  void Describe(prom::DescSink& sink) const;
  void Collect(prom::MetricSink& sink) const override;

 private:
  std::string proc_root_;
  prom::Desc processCPUDesc_;
  prom::Desc processMemoryDesc_;
  prom::Desc processFDDesc_;
  prom::Desc maxFDs_;
  prom::Desc virtualMemory_;
  prom::Desc startTime_;
};

// CPU time (counter), resident memory and open descriptors (gauges) from
// <proc_root>/self/stat, status and fd, sent with the three descriptors in that
// order, each only where its source can be read. Both files stay open while the
// descriptors are counted, so the count includes them.
void CollectProcessFiles(const std::string& proc_root, const prom::Desc& cpu, const prom::Desc& memory,
                         const prom::Desc& fds, prom::MetricSink& sink);

// The soft limit of open files (the same for every pid of this process); 0 when it
// cannot be read.
int64_t countOpenFiles(int pid);
// Virtual memory size in bytes: field 1 of <proc_root>/<pid>/statm times the page
// size; 0 when the file or its field cannot be read.
uint64_t getProcessMemory(int pid, const std::string& proc_root = "/proc");
// Modification time of <proc_root>/<pid> in whole seconds since the epoch; 0 when it
// cannot be read.
double getProcessStartTime(int pid, const std::string& proc_root = "/proc");

}  // namespace mailgauge::metrics
