#include "exporter.hpp"

#include <cstdio>
#include <thread>

#include "internal/server/server.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/stdstream.hpp"

namespace mailgauge {
namespace {

// Writes the parser's output: help, a man page, completion, or the error line.
void print(const flags::Outcome& outcome) {
  std::fwrite(outcome.Out.data(), 1, outcome.Out.size(), stdout);
  std::fwrite(outcome.Err.data(), 1, outcome.Err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
}

int failed(const utils::Error& error) {
  // The last line of a run that is ending: dropped rather than waited for.
  (void)utils::StandardError().Write(error.Text() + "\n");
  return 1;
}

}  // namespace

int Run(const std::string& name, const std::string& version, config::CommandLine& command_line,
        const std::vector<std::string>& args, const std::shared_ptr<utils::StopToken>& stop) {
  logger::InitDefaultLog();
  auto srv = server::NewServer(name, version, stop);
  srv->PrintVersion();
  // A request for help or a bad command line ends the run here, before any
  // configuration is read.
  const config::ParseResult parsed = srv->parse(command_line, args, flags::Environment::FromProcess());
  if (parsed.Outcome.Exit) {
    print(parsed.Outcome);
    return parsed.Outcome.Status;
  }
  if (auto status = srv->SetUp(); !status) {
    logger::Errorf("SetUp error: {}", status.error());
    srv.reset();
    return failed(status.error());
  }

  // The serving task; it ends once Stop has closed the listening socket.
  std::thread serving([s = srv.get()] {
    if (auto status = s->Run(); !status) {
      logger::Errorf("Run error: {}", status.error());
      s->RecordError(status.error());
    }
    s->Exit();
  });

  srv->ExitSignal().Wait();
  srv->Stop();
  serving.join();
  // A scrape still waiting on Dovecot past the shutdown deadline is woken now; srv's
  // destructor then ends the signal watcher and the HTTP server's threads and joins
  // them, so the last line comes after every thread has ended.
  stop->Stop();
  utils::Status result;
  if (srv->Error()) result = *srv->Error();
  srv.reset();
  logger::Info("Exit exporter server completed");
  return result ? 0 : failed(result.error());
}

}  // namespace mailgauge
