#pragma once
// The one service object: configuration, set-up, routes, the metrics endpoint,
// serving and stopping.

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
#include "internal/server/request.hpp"
#include "platform/prom/registry.hpp"
#include "platform/web/http.hpp"
#include "pkg/utils/error.hpp"
#include "pkg/utils/event.hpp"

namespace mailgauge::web {
class HttpServer;
class Router;
}  // namespace mailgauge::web

namespace mailgauge::webconfig {
class Source;
}

namespace mailgauge::server {

class HandlerMetrics;

// Built-in defaults: one constant record, copied into CommonConfig by NewServer.
const config::Config& DefaultConfig();

// Exactly one per process, owned by the entry point. After SetUp only Error and
// the once-latch change: Error is written by the serving thread before Exit and
// read by the main thread after ExitSignal closed, so it needs no lock.
class Server {
 public:
  Server(std::string name, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Name;
  std::string Version;
  config::Config CommonConfig;
  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  utils::Event ExitSignal;
  std::optional<utils::Error> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<web::HttpServer> server;
  // The command-line option values; written by parse, read-only afterwards.
  config::Options Flags;

  // Logs "<name> version: <version>\n" at info.
  void PrintVersion();
  // The first set-up step: reads the command line into Flags and, when the parse
  // goes on, runs the post-parse checks. Prints nothing: on help or a bad command
  // line the result says what to print and the exit status, and the entry point
  // ends the process before anything else is read.
  config::ParseResult parse(config::CommandLine& commandLine, const std::vector<std::string>& args,
                            const flags::Environment& env);
  // The set-up steps after parse; the first failing step's error is the result.
  utils::Status SetUp();
  // Starts the signal watcher and serves until shut down or failed. At most once.
  utils::Status Run();
  // Closes ExitSignal at most once; safe from any thread.
  void Exit();
  // Shuts the HTTP server down with a one-second deadline and logs the outcome.
  void Stop();
  // True when Stop's deadline passed with a handler still running (a scrape waiting
  // on Dovecot); main thread only, after Stop.
  bool HandlersOutlivedStop() const { return handlers_outlived_stop_; }

  // Appends middleware steps; set-up only.
  void Use(std::initializer_list<HandlerFunc> steps);
  // The metrics endpoint.
  void ServeHTTP(web::ResponseWriter& w, const web::Request& r);
  // The health check; reads only Name.
  void healthzHandler(web::ResponseWriter& w, const web::Request& r) const;

 private:
  Request createRequest(web::ResponseWriter& w, const web::Request& r);
  void serveMetrics(web::ResponseWriter& w, const web::Request& r);
  utils::Status loadConfig();
  utils::Status setupLog();
  utils::Status setupHttpServer();
  utils::Status setupWebConfig(web::Router& router);

  // The configuration file as the one read left it; the scrape settings are
  // decoded from it after the log is set up.
  config::FileRead configFile_;
  // The program's collectors, built from the configuration by SetUp.
  std::shared_ptr<exporter::Registry> collectors_;
  // Set by loadConfig when a file that names web_config_file cannot be decoded;
  // start-up then stops instead of serving without it.
  std::optional<utils::Error> webConfigUnreadable_;
  // The web configuration in force, when web_config_file is set.
  std::shared_ptr<webconfig::Source> webConfig_;

  // Counts of the metrics endpoint; null unless exporter_metrics is on.
  std::shared_ptr<HandlerMetrics> handlerMetrics_;
  bool handlers_outlived_stop_ = false;
  std::thread signal_watcher_;  // started by Run, joined by the destructor
};

std::unique_ptr<Server> NewServer(const std::string& name, const std::string& version);

}  // namespace mailgauge::server
