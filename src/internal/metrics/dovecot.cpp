#include "internal/metrics/dovecot.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/metrics/process_metrics.hpp"
#include "internal/metrics/value_parser.hpp"
#include "pkg/utils/fd.hpp"

namespace mailgauge::metrics {
namespace {

utils::Status cutLine() { return utils::Error("unexpected EOF"); }

using Clock = std::chrono::steady_clock;

constexpr int kConnectAttempts = 3;
constexpr auto kConnectPause = std::chrono::milliseconds(100);
constexpr std::string_view kNamespace = "dovecot";
constexpr std::string_view kEmptyUser = "empty_user";
// Below 2^53, so such a digit string converts to a double exactly.
constexpr size_t kMaxPlainDigits = 15;

// What ends an exchange's waits besides readiness: its deadline and the process's
// stop. Every wait of the exchange goes through wait().
struct ExchangeWaits {
  Clock::time_point deadline;
  const utils::StopToken* stop = nullptr;

  utils::WaitOutcome wait(int fd, short events) const { return utils::WaitFor(fd, events, deadline, stop); }
};

utils::Error canceled(std::string_view what) {
  return utils::Error(fmt::format("{}: operation was canceled", what), utils::ErrorCode::kCanceled);
}

// One connection to the statistics socket; every wait on it ends at the exchange's
// deadline or at the stop. Error texts follow the net errors operators know
// ("read unix @->path: ...").
class SocketSource : public ByteSource {
 public:
  SocketSource(int fd, std::string_view path, ExchangeWaits waits, utils::Duration timeout)
      : fd_(fd), path_(path), waits_(waits), timeout_(timeout) {}

  utils::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return netError("write", "write: " + utils::ErrnoText(errno));
      if (auto st = waitFor(POLLOUT, "write"); !st) return st.error();
    }
    return utils::Ok();
  }

  utils::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return netError("read", "read: " + utils::ErrnoText(errno));
      if (auto st = waitFor(POLLIN, "read"); !st) return st.error();
    }
  }

  // The deadline or the stop ended a wait.
  bool WaitFailed() const { return wait_failed_.has_value(); }
  const utils::Error& WaitErr() const { return *wait_failed_; }

 private:
  // Waits until the socket is ready for events (or has an error the next call
  // reports); an error once the deadline has passed or the stop came.
  utils::Status waitFor(short events, std::string_view op) {
    switch (waits_.wait(fd_, events)) {
      case utils::WaitOutcome::kReady:
        return utils::Ok();
      case utils::WaitOutcome::kTimeout:
        return timeoutError(op);
      case utils::WaitOutcome::kStopped:
        break;
    }
    wait_failed_ = canceled(fmt::format("{} unix @->{}", op, path_));
    return *wait_failed_;
  }

  utils::Error netError(std::string_view op, const std::string& reason) const {
    return utils::Error(fmt::format("{} unix @->{}: {}", op, path_, reason));
  }

  utils::Error timeoutError(std::string_view op) {
    wait_failed_ =
        utils::Error(fmt::format("{} unix @->{}: i/o timeout after {}", op, path_, utils::FormatDuration(timeout_)),
                     utils::ErrorCode::kTimeout);
    return *wait_failed_;
  }

  int fd_;
  std::string_view path_;
  ExchangeWaits waits_;
  utils::Duration timeout_;
  std::optional<utils::Error> wait_failed_;
};

// One connection attempt; the error names the path and the system's reason.
utils::Result<int> dialUnix(const std::string& path, const ExchangeWaits& waits) {
  auto fail = [&](std::string_view step, int err) {
    return utils::Error(fmt::format("dial unix {}: {}: {}", path, step, utils::ErrnoText(err)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return fail("connect", EINVAL);
  path.copy(addr.sun_path, path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  utils::UniqueFd guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail("connect", errno);
    switch (waits.wait(fd, POLLOUT)) {
      case utils::WaitOutcome::kReady:
        break;
      case utils::WaitOutcome::kTimeout:
        return fail("connect", ETIMEDOUT);
      case utils::WaitOutcome::kStopped:
        return canceled(fmt::format("dial unix {}: connect", path));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail("connect", soerr);
  }
  return guard.release();
}

utils::Status failedToParse(const utils::Error& cause) { return utils::Error::Wrap("failed to parse value: ", cause); }

utils::Result<double> parseColumnValue(std::string_view value, bool secondsMicros) {
  return secondsMicros ? ParseSecondsMicros(value) : ParseValue(value);
}

}  // namespace

DovecotCollector::DovecotCollector(std::string socketPath, std::vector<std::string> scopes, std::string procRoot)
    : DovecotCollector(std::move(socketPath), std::move(scopes), DovecotOptions{.procRoot = std::move(procRoot)}) {}

DovecotCollector::DovecotCollector(std::string socketPath, std::vector<std::string> scopes, DovecotOptions options)
    : socketPath_(std::move(socketPath)),
      scopes_(std::move(scopes)),
      exchangeTimeout_(kExchangeTimeout),
      upDesc_(prom::BuildFQName(kNamespace, "", "up"), "Whether scraping Dovecot's metrics was successful.", {"scope"}),
      processCPUDesc_("custom_process_cpu_seconds_total", "Total user and system CPU time spent in seconds (custom).",
                      {}),
      processMemoryDesc_("custom_process_resident_memory_bytes", "Resident memory size in bytes (custom).", {}),
      processFDDesc_("custom_process_open_fds", "Number of open file descriptors (custom).", {}),
      maxFDs_("custom_process_max_fds", "Maximum number of open file descriptors (custom).", {}),
      virtualMemory_("custom_process_virtual_memory_bytes", "Virtual memory size in bytes (custom).", {}),
      startTime_("custom_process_start_time_seconds", "Start time of the process since unix epoch in seconds (custom).",
                 {}),
      scrapeDurationDesc_(prom::BuildFQName(kNamespace, "scrape", "duration_seconds"),
                          "Duration of the last scrape of metrics from Dovecot.", {"scope"}),
      scrapeErrorsDesc_(prom::BuildFQName(kNamespace, "scrape", "errors_total"),
                        "Total number of times an error occurred scraping Dovecot.", {"scope"}) {
  applyOptions(std::move(options));
}

void DovecotCollector::applyOptions(DovecotOptions options) {
  procRoot_ = std::move(options.procRoot);
  exchangeTimeout_ = options.exchangeTimeout;
  log_ = options.log ? std::move(options.log) : StderrPlainLogger();
  filter_ = std::move(options.filter);
  columns_ = std::move(options.columns);
  std::sort(columns_.begin(), columns_.end());
  maxSeries_ = options.maxSeries < 1 ? 1 : static_cast<uint64_t>(options.maxSeries);
  exporterMetrics_ = options.exporterMetrics;
  scrapeErrors_ = std::make_unique<std::atomic<uint64_t>[]>(scopes_.size());
}

void DovecotCollector::Configure(const exporter::Config& config) {
  const exporter::DovecotConfig& d = config.Dovecot;
  socketPath_ = d.Socket;
  scopes_ = d.Scopes;
  applyOptions(DovecotOptions{.procRoot = procRoot_,
                              .exchangeTimeout = d.Timeout,
                              .log = log_,
                              .filter = d.Filter,
                              .columns = d.Columns,
                              .maxSeries = d.MaxSeries,
                              .exporterMetrics = config.ExporterMetrics});
}

bool DovecotCollector::wanted(std::string_view column) const {
  return columns_.empty() || std::binary_search(columns_.begin(), columns_.end(), column);
}

utils::Error DovecotCollector::tooManySeries() const {
  return utils::Error(fmt::format("reply exceeds max_series: more than {} series", maxSeries_));
}

std::shared_ptr<DovecotCollector> NewDovecotCollector(std::string socketPath, std::vector<std::string> scopes) {
  return std::make_shared<DovecotCollector>(std::move(socketPath), std::move(scopes));
}

void DovecotCollector::Describe(prom::DescSink& sink) const {
  for (const prom::Desc* d :
       {&upDesc_, &processCPUDesc_, &processMemoryDesc_, &processFDDesc_, &maxFDs_, &virtualMemory_, &startTime_}) {
    sink.Send(*d);
  }
}

void DovecotCollector::Collect(prom::MetricSink& sink) const {
  for (size_t i = 0; i < scopes_.size(); ++i) {
    const std::string& scope = scopes_[i];
    log_->Printf("scope: {}", scope);
    const auto start = Clock::now();
    double up = 1;
    if (auto st = collectFromSocket(scope, sink); !st.ok()) {
      log_->Printf("Failed to scrape socket: {}", st.error().Text());
      up = 0;
      scrapeErrors_[i].fetch_add(1, std::memory_order_relaxed);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string_view label = scope;
    // Only a scope that is not valid UTF-8 could be refused; it then goes unreported.
    if (auto m = prom::NewConstMetric(upDesc_, prom::ValueType::kGauge, up, {&label, 1}); m.ok()) sink.Send(*m);
    if (!exporterMetrics_) continue;
    if (auto m = prom::NewConstMetric(scrapeDurationDesc_, prom::ValueType::kGauge, seconds, {&label, 1}); m.ok()) {
      sink.Send(*m);
    }
    const auto errors = static_cast<double>(scrapeErrors_[i].load(std::memory_order_relaxed));
    if (auto m = prom::NewConstMetric(scrapeErrorsDesc_, prom::ValueType::kCounter, errors, {&label, 1}); m.ok()) {
      sink.Send(*m);
    }
  }

  collectProcessMetrics(sink);

  const int pid = static_cast<int>(::getpid());
  const int64_t max_fds = countOpenFiles(pid);
  const uint64_t virtual_bytes = getProcessMemory(pid, procRoot_);
  const double start_time = getProcessStartTime(pid, procRoot_);
  for (const auto& [desc, value] :
       {std::pair{&maxFDs_, static_cast<double>(max_fds)},
        std::pair{&virtualMemory_, static_cast<double>(virtual_bytes)}, std::pair{&startTime_, start_time}}) {
    if (auto m = prom::NewConstMetric(*desc, prom::ValueType::kGauge, value); m.ok()) sink.Send(*m);
  }
}

void DovecotCollector::collectProcessMetrics(prom::MetricSink& sink) const {
  collectProcessFiles(procRoot_, processCPUDesc_, processMemoryDesc_, processFDDesc_, sink);
}

utils::Status DovecotCollector::collectFromSocket(std::string_view scope, prom::MetricSink& sink) const {
  const auto start = Clock::now();
  auto deadline = start + exchangeTimeout_;
  utils::Duration budget = exchangeTimeout_;
  // A scraper that gives up sooner should see dovecot_up 0, not a timed-out scrape.
  if (const auto scrapeDeadline = sink.Deadline(); scrapeDeadline && *scrapeDeadline < deadline) {
    deadline = *scrapeDeadline;
    budget = std::chrono::floor<std::chrono::milliseconds>(deadline - start);
    if (deadline <= start) {
      return utils::Error("no time left for the exchange within the scrape's timeout", utils::ErrorCode::kTimeout);
    }
  }
  const ExchangeWaits waits{deadline, stop_.get()};
  int fd = -1;
  utils::Error last;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto conn = dialUnix(socketPath_, waits);
    if (conn.ok()) {
      fd = *conn;
      break;
    }
    last = conn.error();
    if (last.Is(utils::ErrorCode::kCanceled)) break;
    // The pause between attempts stays within the exchange's deadline.
    if (Clock::now() + kConnectPause >= deadline) break;
    if (ExchangeWaits{Clock::now() + kConnectPause, waits.stop}.wait(-1, 0) == utils::WaitOutcome::kStopped) break;
  }
  if (fd < 0) return utils::Error::Wrap("failed to connect to socket after 3 attempts: ", last);
  utils::UniqueFd conn(fd);

  SocketSource src(conn.get(), socketPath_, waits, budget);
  std::string request;
  request.reserve(scope.size() + 8);
  request.append("EXPORT\t").append(scope);
  // Dovecot ignores filters for "global" but closes on a malformed one: not sent.
  if (scope != "global") {
    for (const auto& f : filter_) request.append("\t").append(f);
  }
  request.append("\n");
  if (auto st = src.WriteAll(request); !st.ok()) return utils::Error::Wrap("failed to write to socket: ", st.error());

  auto st = collectFromReader(src, scope, sink);
  // A deadline or a stop hit while reading the header would otherwise hide behind
  // the generic "failed to extract columns from input".
  if (!st.ok() && src.WaitFailed()) return src.WaitErr();
  return st;
}

utils::Status DovecotCollector::collectFromReader(ByteSource& reader, std::string_view scope,
                                                  prom::MetricSink& sink) const {
  LineReader lines(reader);
  if (scope == "global") return collectGlobalMetrics(lines, scope, sink);
  return collectDetailMetrics(lines, sink);
}

utils::Status DovecotCollector::collectGlobalMetrics(LineReader& reader, std::string_view scope,
                                                     prom::MetricSink& sink) const {
  auto first = reader.Next();
  if (!first) return utils::Error("failed to extract columns from input");
  // Treated like the detail layout: an empty first line is an empty reply.
  if (first->empty()) return utils::Ok();

  std::vector<std::string_view> fields;
  SplitSpaceFields(*first, fields);
  if (fields.empty()) return utils::Error("input does not provide any columns");

  // The descriptors own copies of the names: the line's view dies with the next read.
  std::vector<prom::Desc> descs;
  std::vector<bool> seconds_micros;
  std::vector<bool> keep;
  descs.reserve(fields.size());
  seconds_micros.reserve(fields.size());
  for (const auto column : fields) {
    descs.emplace_back(prom::BuildFQName(kNamespace, scope, column), std::string(kStatsHelp),
                       std::vector<std::string>{});
    seconds_micros.push_back(IsSecondsMicrosColumn(column));
    keep.push_back(wanted(column));
  }

  auto second = reader.Next();
  if (!second) {
    if (reader.Err()) return *reader.Err();
    return utils::Ok();
  }
  SplitSpaceFields(*second, fields);
  if (fields.size() != descs.size()) return utils::Error("value count does not match column count");
  // A value line cut off by the end of the stream may hold a cut number.
  if (reader.Unterminated()) return cutLine();
  uint64_t sent = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!keep[i]) continue;
    auto v = parseColumnValue(fields[i], seconds_micros[i]);
    if (!v.ok()) return failedToParse(v.error());
    if (++sent > maxSeries_) return tooManySeries();
    auto m = prom::NewConstMetric(descs[i], prom::ValueType::kUntyped, *v);
    if (!m.ok()) return m.error();
    sink.Send(*m);
  }
  if (reader.Err()) return *reader.Err();
  return utils::Ok();
}

utils::Status DovecotCollector::collectDetailMetrics(LineReader& reader, prom::MetricSink& sink) const {
  auto header = reader.Next();
  if (!header) return utils::Error("failed to extract columns from input");
  // An idle Dovecot (no entries in the scope yet) answers a lone empty line.
  if (header->empty()) return utils::Ok();

  const size_t nfields = 1 + static_cast<size_t>(std::count(header->begin(), header->end(), '\t'));
  if (nfields < 2) return utils::Error("input does not provide any columns");

  std::vector<prom::Desc> descs;
  std::vector<bool> seconds_micros;
  std::vector<bool> keep;
  descs.reserve(nfields - 1);
  seconds_micros.reserve(nfields - 1);
  keep.reserve(nfields - 1);
  const size_t first_tab = header->find('\t');
  const std::string label_name(header->substr(0, first_tab));
  for (size_t pos = first_tab + 1;;) {
    const size_t tab = header->find('\t', pos);
    const std::string_view column = header->substr(pos, tab == std::string_view::npos ? tab : tab - pos);
    descs.emplace_back(prom::BuildFQName(kNamespace, label_name, column), std::string(kStatsHelp),
                       std::vector<std::string>{label_name});
    seconds_micros.push_back(IsSecondsMicrosColumn(column));
    keep.push_back(wanted(column));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }

  std::vector<std::string_view> fields(nfields);
  // Plain digit strings of up to 15 digits, the bulk of every reply, are read while
  // the row is split; their value is exact, as every reading of them gives.
  std::vector<uint64_t> digits(nfields);
  std::vector<char> plain(nfields);
  uint64_t sent = 0;
  while (auto line = reader.Next()) {
    if (IsBlankLine(*line)) break;  // the end of the reply; Dovecot keeps the connection open

    size_t count = 0;
    const char* p = line->data();
    const char* const end = p + line->size();
    for (;;) {
      if (count == nfields) {
        ++count;  // one field too many is enough to know
        break;
      }
      const char* const start = p;
      uint64_t w = 0;
      bool allDigits = true;
      for (; p != end && *p != '\t'; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        allDigits = allDigits && d <= 9;
        w = w * 10 + d;
      }
      const auto len = static_cast<size_t>(p - start);
      fields[count] = std::string_view(start, len);
      digits[count] = w;
      plain[count] = allDigits && len > 0 && len <= kMaxPlainDigits;
      ++count;
      if (p == end) break;
      ++p;  // the tab
    }
    if (count != nfields) return utils::Error("value count does not match column count");
    // A row cut off by the end of the stream may end in a cut number: expose none of it.
    if (reader.Unterminated()) return cutLine();

    const std::string_view label = fields[0].empty() ? kEmptyUser : fields[0];
    // The label value is the same across the row: once NewConstMetric has accepted it,
    // later values only need their own descriptor checked, which saves a UTF-8 scan
    // per value.
    bool label_accepted = false;
    for (size_t i = 1; i < nfields; ++i) {
      if (!keep[i - 1]) continue;  // left out by dovecot.columns: not even parsed
      double value;
      if (plain[i]) {
        value = static_cast<double>(digits[i]);
      } else {
        auto v = parseColumnValue(fields[i], seconds_micros[i - 1]);
        if (!v.ok()) return failedToParse(v.error());
        value = *v;
      }
      if (++sent > maxSeries_) return tooManySeries();
      const prom::Desc& desc = descs[i - 1];
      if (label_accepted && !desc.Err()) {
        sink.Send(prom::ConstMetric{&desc, prom::ValueType::kUntyped, value, {&label, 1}});
        continue;
      }
      auto m = prom::NewConstMetric(desc, prom::ValueType::kUntyped, value, {&label, 1});
      if (!m.ok()) return m.error();
      label_accepted = true;
      sink.Send(*m);
    }
  }
  if (reader.Err()) return *reader.Err();
  return utils::Ok();
}

}  // namespace mailgauge::metrics
