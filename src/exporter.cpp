#include "exporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/server/server.hpp"
#include "pkg/logger/logger.hpp"

namespace mailgauge {

utils::Status Run(const std::string& name, const std::string& version) {
  logger::InitDefaultLog();
  auto srv = server::NewServer(name, version);
  srv->PrintVersion();
  if (auto status = srv->SetUp(); !status) {
    logger::Errorf("SetUp error: {}", status.error());
    return status;
  }

  // The serving task; it ends once Stop has closed the listening socket.
  std::thread serving([s = srv.get()] {
    if (auto status = s->Run(); !status) {
      logger::Errorf("Run error: {}", status.error());
      s->Error = status.error();
    }
    s->Exit();
  });

  srv->ExitSignal.Wait();
  srv->Stop();
  serving.join();
  logger::Info("Exit exporter server completed");
  utils::Status result;
  if (srv->Error) result = *srv->Error;
  if (srv->HandlersOutlivedStop()) {
    // A scrape still waits on Dovecot, on a thread that uses the server and the
    // process-wide state. Ending the process here, before any of that is
    // destroyed, is the one end that thread cannot outlive.
    if (!result) std::fprintf(stderr, "%s\n", result.error().Text().c_str());
    std::fflush(nullptr);
    std::_Exit(result ? 0 : 1);
  }
  // srv goes here: its destructor ends the signal watcher and the HTTP server's
  // threads and joins them.
  return result;
}

}  // namespace mailgauge
