/*
 * Takes the service from parsed options to a serving HTTP server and back down again. parse fills
 * flags_, and SetUp turns them into CommonConfig, collectors, log, routes and the server object,
 * each step reading what earlier ones stored. Run then blocks in ListenAndServe while a second
 * thread watches for signals. Exit only closes the exit event; the shutdown itself is done by
 * Stop. Run dereferences server without a check, so it needs a SetUp that succeeded.
 */
#include "internal/server/server.hpp"

#include <cstdio>
#include <thread>

#include "pkg/utils/quote.hpp"

#include "config/config.hpp"
#include "config/load.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/dovecot.hpp"
#include "internal/server/healthz.hpp"
#include "internal/server/instrument.hpp"
#include "internal/server/routes.hpp"
#include "platform/web/router.hpp"
#include "platform/web/server.hpp"
#include "pkg/logger/filerotator.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/logger/output.hpp"
#include "pkg/logger/size.hpp"
#include "pkg/utils/file.hpp"
#include "pkg/utils/signal.hpp"
#include "pkg/utils/stdstream.hpp"

namespace mailgauge::server {
namespace {

constexpr const char* kDefaultVersion = "1.0.0";
constexpr utils::Duration kShutdownDeadline = std::chrono::seconds(1);

}  // namespace

// The record is built on the first call and shared afterwards; initialisation of a function-local
// static is thread-safe.
const config::Config& DefaultConfig() {
  static const config::Config kDefaults = [] {
    config::Config c;
    c.Logging.Level = "debug";
    c.Logging.LogPath = "/var/log/tamsel-exporter/mailgauge.log";
    c.Logging.MaxSize = "10MB";
    // 168 hours is seven days.
    c.Logging.MaxAge = std::chrono::hours(168);
    c.Address = "0.0.0.0";
    c.Port = 9107;
    c.MetricsPath = "/metrics";
    // The HTTP deadlines are copied from a default-constructed ServerTimeouts, so these defaults
    // follow the web server's own.
    const web::ServerTimeouts timeouts;
    c.Http.ReadHeaderTimeout = timeouts.ReadHeader;
    c.Http.IdleTimeout = timeouts.Idle;
    c.Http.WriteTimeout = timeouts.Write;
    return c;
  }();
  return kDefaults;
}

// An empty version falls back to kDefaultVersion. CommonConfig starts as a copy of the defaults,
// which loadConfig later passes to the loader as its base.
Server::Server(std::string name, std::string version, std::shared_ptr<const utils::StopToken> exchange_stop)
    : Name(std::move(name)),
      Version(version.empty() ? kDefaultVersion : std::move(version)),
      CommonConfig(DefaultConfig()),
      promReg(std::make_shared<prom::Registry>()),
      exchange_stop_(std::move(exchange_stop)) {}

// Destroying a joinable std::thread ends the process, so the watcher is told to stop and then
// joined. If Run was never called there is no thread and nothing to stop.
Server::~Server() {
  if (signal_watcher_.joinable()) {
    utils::StopWatchingSignals();
    signal_watcher_.join();
  }
}

std::unique_ptr<Server> NewServer(const std::string& name, const std::string& version,
                                  std::shared_ptr<const utils::StopToken> exchange_stop) {
  return std::make_unique<Server>(name, version, std::move(exchange_stop));
}

void Server::PrintVersion() { logger::Infof("{} version: {}\n", Name, Version); }

// The order matters: the collectors and the log are made from CommonConfig, so loadConfig comes
// first, and setupHttpServer registers the collectors built here. A loadConfig error is returned
// without being logged here, unlike those of the next two steps.
utils::Status Server::SetUp() {
  // A bad value of a new setting (collector, client deadlines) stops start-up
  // before anything is served.
  if (auto st = loadConfig(); !st) return st;
  collectors_ =
      std::make_shared<exporter::Registry>(metrics::NewCollectors(CommonConfig, "/proc", nullptr, exchange_stop_));
  if (auto st = setupLog(); !st) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  if (auto st = setupHttpServer(); !st) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  // The last step cannot fail set-up: an error is logged and SetUp still returns Ok.
  if (auto st = config::UnpackSettings(config_file_, flags_.Config, ExporterConfig); !st) {
    logger::Errorf("Failed to unpack config: {}", st.error());
    logger::Info("Use default config");
  }
  logger::Info("Using command-line parameters to override configuration parameters");
  // Assigned after the unpacking and whatever its result, so the command line's URI replaces one
  // from the file.
  ExporterConfig.ScrapeUri = flags_.ScrapeUri;
  return utils::Ok();
}

// When the outcome asks for an exit, the checks are skipped and flags_ keeps its earlier values.
// Otherwise the checks run before the values are stored for SetUp.
config::ParseResult Server::parse(config::CommandLine& command_line, const std::vector<std::string>& args,
                                  const flags::Environment& env) {
  config::ParseResult result = command_line.Parse(args, env);
  if (result.Outcome.Exit) return result;
  config::RunPostParseChecks(result.Values);
  flags_ = result.Values;
  return result;
}

// Ends in one of three ways: an ignored file is logged and CommonConfig keeps the defaults, a
// section that must not fall back returns its error, and a good file replaces CommonConfig.
utils::Status Server::loadConfig() {
  const std::string& path = flags_.Config;
  config_file_ = config::Load(path, CommonConfig);
  config::Loaded& loaded = config_file_;
  if (loaded.Ignored) {
    // Kept for setupWebConfig, which returns it as an error, so the Ok below does not yet mean
    // that start-up will go on.
    web_config_unreadable_ = std::move(loaded.WebConfigUnreadable);
    // Content tells the two failures apart: with content the file was read but not parsed, without
    // it the read itself failed.
    if (loaded.File.Content) {
      logger::Errorf("Failed to parse config file: {}", *loaded.Ignored);
    } else {
      logger::Errorf("Failed to read config file: {}", *loaded.Ignored);
    }
    logger::Info("Use default config");
    return utils::Ok();
  }
  // A section that must not fall back (collector, client deadlines) stops start-up.
  if (loaded.Stop) return *loaded.Stop;
  // Checked before the move below, so a refused configuration leaves CommonConfig as it was.
  if (auto st = metrics::CheckFamilies(loaded.Config); !st) return st;
  // Leaves config_file_.Config moved from; later steps must read CommonConfig. SetUp still passes
  // config_file_ to UnpackSettings.
  CommonConfig = std::move(loaded.Config);
  logger::Infof("Loaded config file from: {}", path);
  logger::Info("CommonConfig file loaded");
  return utils::Ok();
}

utils::Status Server::setupLog() {
  const auto& cfg = CommonConfig.Logging;
  auto size = logger::ParseSize(cfg.MaxSize);
  if (!size) {
    logger::Errorf("Parsing log size failed: {}", size.error());
    return size.error();
  }
  // Sizes beyond the rotator's signed byte count mean "never by size".
  const auto limit = *size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*size);
  // Reached only with a valid size, so a parse error above goes to the logger that was in place
  // before.
  logger::Init(logger::NewFileRotator(cfg.LogPath, limit, cfg.MaxAge), cfg.Level);
  return utils::Ok();
}

// Everything that can be refused early, the web configuration and the metrics path, is checked
// before the listening line is printed. The server member is set only at the end, so a failure
// leaves it null.
utils::Status Server::setupHttpServer() {
  // A collector without descriptors is always accepted.
  (void)promReg->Register(collectors_);
  // When this is off handler_metrics_ stays null, and Compose then leaves out the counting
  // decorator.
  if (CommonConfig.ExporterMetrics) {
    handler_metrics_ = std::make_shared<HandlerMetrics>(Version);
    if (auto st = promReg->Register(handler_metrics_, handler_metrics_->Descs()); !st) return st;
  }
  if (auto st = setupWebConfig(); !st) return st;
  if (auto st = CheckMetricsPath(CommonConfig.MetricsPath); !st) return st;

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  // Without a web configuration the left side is false and the scheme is plain http.
  const bool tls = web_config_ && web_config_->TlsEnabled();
  (void)utils::StandardOutput().Write(
      fmt::format("Listening and serving {} on [{}://{}]\n", Name, tls ? "https" : "http", address));

  // Shared with the HTTP server, so the routes BuildRoutes adds below reach the server although it
  // is constructed first.
  auto router = std::make_shared<web::Router>();
  const web::ServerTimeouts timeouts{CommonConfig.Http.ReadHeaderTimeout, CommonConfig.Http.IdleTimeout,
                                     CommonConfig.Http.WriteTimeout};
  auto http_server = std::make_unique<web::HttpServer>(address, router, timeouts);
  if (tls) {
    // The lambda asks for the current snapshot on each call instead of capturing one, and its copy
    // of the shared pointer keeps the source alive.
    http_server->UseTls({[source = web_config_] { return source->Current()->Tls; },
                         [](const std::string& line) { logger::Debug(line); }});
  }

  if (auto st = BuildRoutes(*router,
                            Service{
                                .Name = Name,
                                .Version = Version,
                                .MetricsPath = CommonConfig.MetricsPath,
                                .Registry = promReg,
                                .MaxConcurrentScrapes = CommonConfig.Http.MaxConcurrentScrapes,
                                .MaxScrapeMemory = CommonConfig.Http.MaxScrapeMemory,
                                .UseRateLimit = flags_.UseRateLimit,
                                .RateLimitInterval = flags_.RateLimitInterval,
                                .RateLimitSize = flags_.RateLimitSize,
                                .WebConfig = web_config_,
                                .HandlerMetrics = handler_metrics_,
                            });
      !st) {
    return st;
  }

  server = std::move(http_server);
  logger::Infof("Server is running on {}", address);
  return utils::Ok();
}

// Leaves web_config_ null when no file is named, which means no TLS, no configured headers and no
// basic auth. A named file that cannot be opened is an error.
utils::Status Server::setupWebConfig() {
  if (web_config_unreadable_) return *web_config_unreadable_;
  if (CommonConfig.WebConfigFile.empty()) return utils::Ok();
  // A relative path is taken from the directory of the configuration file naming it.
  std::string path = CommonConfig.WebConfigFile;
  const std::string& config_path = flags_.Config;
  // With configuration file /etc/app/main.yml, web.yml becomes /etc/app/web.yml; the + 1 keeps the
  // slash. If the configuration path has no slash, the name is left relative to the working
  // directory. The empty check above makes front() valid.
  if (path.front() != '/' && config_path.rfind('/') != std::string::npos) {
    path = config_path.substr(0, config_path.rfind('/') + 1) + path;
  }
  auto opened = webconfig::Source::Open(
      path, [](const std::string& line) { logger::Error(line); }, [](const std::string& line) { logger::Warn(line); });
  if (!opened) return utils::Error(fmt::format("web_config_file {}: {}", utils::Quote(path), opened.error()));
  std::shared_ptr<webconfig::Source> source = std::move(opened).value();
  const auto& cfg = source->Current()->Config;
  if (cfg.RateLimitInterval.count() != 0) {
    logger::Warnf("web_config_file {}: rate_limit is not applied; use --use_ratelimit for the metrics endpoint",
                  utils::Quote(path));
  }
  web_config_ = std::move(source);
  return utils::Ok();
}

// Blocks until the listener ends. A second call would assign over a joinable thread, which
// terminates the process.
utils::Status Server::Run() {
  // The lambda uses this from another thread, so the object must outlive the watcher; the
  // destructor's join ensures that. A failure to watch is only logged and serving goes on.
  signal_watcher_ = std::thread([this] {
    const auto watched = utils::HandleSignals([this](std::string_view signal) {
      logger::Infof("service received signal: {}", signal);
      Exit();
    });
    if (!watched.ok()) logger::Errorf("{}", watched.error().Text());
  });
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  auto st = server->ListenAndServe();
  // Shutdown ends ListenAndServe with kServerClosed, so that code counts as a normal end and not
  // as a failure.
  if (st.ok() || st.error().Is(utils::ErrorCode::kServerClosed)) return utils::Ok();
  logger::Errorf("ListenAndServe Error: {}\n", st.error());
  return st;
}

void Server::RecordError(utils::Error error) { error_ = std::move(error); }

// Both the signal watcher and other callers may get here; the latch makes every call after the
// first do nothing.
void Server::Exit() {
  std::call_once(callback, [this] { exit_signal_.Close(); });
}

// Returns nothing, so the outcome shows only in the log: a missed deadline is a warning, another
// failure an error.
void Server::Stop() {
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // A null server, as after a failed set-up, counts as a clean stop.
  auto st = server ? server->Shutdown(kShutdownDeadline) : utils::Ok();
  if (st.ok()) {
    logger::Info("Server gracefully stopped");
  } else if (st.error().Is(utils::ErrorCode::kDeadlineExceeded)) {
    logger::Warn("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", st.error());
  }
}

void Server::healthzHandler(web::ResponseWriter& w, const web::Request& r) const { ServeHealthz(Name, w, r); }

}  // namespace mailgauge::server
