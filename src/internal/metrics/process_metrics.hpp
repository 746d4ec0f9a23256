#pragma once
// The six metrics about this process, read from the process file system and the
// resource limits at scrape time. The Dovecot collector sends them at the end of
// every pass; nothing is kept between scrapes.

#include <cstdint>
#include <string>

#include "platform/prom/metric.hpp"

namespace mailgauge::metrics {

// CPU time (counter), resident memory and open descriptors (gauges) from
// <procRoot>/self/stat, status and fd, sent with the three descriptors in that
// order, each only where its source can be read. Both files stay open while the
// descriptors are counted, so the count includes them.
void collectProcessFiles(const std::string& procRoot, const prom::Desc& cpu, const prom::Desc& memory,
                         const prom::Desc& fds, prom::MetricSink& sink);

// The soft limit of open files (the same for every pid of this process); 0 when it
// cannot be read.
int64_t countOpenFiles(int pid);
// Virtual memory size in bytes: field 1 of <procRoot>/<pid>/statm times the page
// size; 0 when the file or its field cannot be read.
uint64_t getProcessMemory(int pid, const std::string& procRoot = "/proc");
// Modification time of <procRoot>/<pid> in whole seconds since the epoch; 0 when it
// cannot be read.
double getProcessStartTime(int pid, const std::string& procRoot = "/proc");

}  // namespace mailgauge::metrics
