#pragma once
// The one service object: configuration, set-up, serving and stopping.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/options.hpp"
#include "config/load.hpp"
#include "internal/exporter/registry.hpp"
#include "platform/prom/registry.hpp"
#include "platform/web/http.hpp"
#include "pkg/utils/error.hpp"
#include "pkg/utils/event.hpp"
#include "pkg/utils/stop.hpp"

namespace mailgauge::web {
class HttpServer;
}

namespace mailgauge::webconfig {
class Source;
}

namespace mailgauge::server {

class HandlerMetrics;

// Built-in defaults: one constant record, copied into CommonConfig by NewServer.
const config::Config& DefaultConfig();

// Exactly one per process, owned by the entry point. After SetUp only the error
// and the once-latch change: the error is recorded by the serving thread before
// Exit and read by the main thread after the exit signal closed and the serving
// thread was joined, so it needs no lock.
class Server {
 public:
  // exchange_stop, when given, wakes the collectors' exchanges with Dovecot when stopped.
  Server(std::string name, std::string version, std::shared_ptr<const utils::StopToken> exchange_stop = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "<name> version: <version>\n" at info.
  void PrintVersion();
  // The first set-up step: reads the command line and, when the parse goes on,
  // runs the post-parse checks. Prints nothing: on help or a bad command line the
  // result says what to print and the exit status, and the entry point ends the
  // process before anything else is read.
  config::ParseResult parse(config::CommandLine& command_line, const std::vector<std::string>& args,
                            const flags::Environment& env);
  // The set-up steps after parse; the first failing step's error is the result.
  utils::Status SetUp();
  // Starts the signal watcher and serves until shut down or failed. At most once.
  utils::Status Run();
  // Keeps the serving thread's failure for Error; on that thread, before Exit.
  void RecordError(utils::Error error);
  // Closes ExitSignal at most once; safe from any thread.
  void Exit();
  // Shuts the HTTP server down with a one-second deadline and logs the outcome.
  void Stop();

  // Closed by Exit; the entry point waits on it.
  utils::Event& ExitSignal() { return exit_signal_; }
  // The serving thread's failure, if any; read after ExitSignal closed and the
  // serving thread has ended.
  const std::optional<utils::Error>& Error() const { return error_; }

  // The health check; reads only Name.
  void healthzHandler(web::ResponseWriter& w, const web::Request& r) const;

 private:
  utils::Status loadConfig();
  utils::Status setupLog();
  utils::Status setupHttpServer();
  utils::Status setupWebConfig();

  std::string Name;
  std::string Version;
  // The exporter's own settings: listening, log, HTTP deadlines, collectors;
  // defaults overlaid by the configuration file.
  config::Config CommonConfig;
  // The exposition registry the metrics endpoint gathers from.
  std::shared_ptr<prom::Registry> promReg;
  utils::Event exit_signal_;
  std::optional<utils::Error> error_;  // see Error()
  std::once_flag callback;             // makes Exit close exit_signal_ once
  // The scrape settings: the file's, then the command line's scrape URI over it.
  config::Settings ExporterConfig;
  std::unique_ptr<web::HttpServer> server;  // built by SetUp, shut down by Stop
  std::shared_ptr<const utils::StopToken> exchange_stop_;
  // The command-line option values; written by parse, read-only afterwards.
  config::Options flags_;
  // The one read and decode of the configuration file; its scrape settings are
  // taken, and what became of them reported, once the log is set up.
  config::Loaded config_file_;
  // The program's collectors, built from the configuration by SetUp.
  std::shared_ptr<exporter::Registry> collectors_;
  // Set by loadConfig when a file that names web_config_file cannot be decoded;
  // start-up then stops instead of serving without it.
  std::optional<utils::Error> web_config_unreadable_;
  // The web configuration in force, when web_config_file is set.
  std::shared_ptr<webconfig::Source> web_config_;
  // Counts of the metrics endpoint; null unless exporter_metrics is on.
  std::shared_ptr<HandlerMetrics> handler_metrics_;
  std::thread signal_watcher_;  // started by Run, joined by the destructor
};

std::unique_ptr<Server> NewServer(const std::string& name, const std::string& version,
                                  std::shared_ptr<const utils::StopToken> exchange_stop = nullptr);

}  // namespace mailgauge::server
