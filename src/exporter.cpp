#include "exporter.hpp"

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

  // The serving task. The main task does not wait for it to end: once stopped,
  // the process exits with whatever threads remain.
  std::thread([s = srv.get()] {
    if (auto status = s->Run(); !status) {
      logger::Errorf("Run error: {}", status.error());
      s->Error = status.error();
    }
    s->Exit();
  }).detach();

  srv->ExitSignal.Wait();
  srv->Stop();
  logger::Info("Exit exporter server completed");
  utils::Status result;
  if (srv->Error) result = *srv->Error;
  // The serving and signal threads may still refer to the Server: it lives on
  // until the process exits.
  (void)srv.release();
  return result;
}

}  // namespace mailgauge
