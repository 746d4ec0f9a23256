#pragma once
// A scripted stand-in for Dovecot's statistics socket.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace mailgauge::testing {

// What the peer does on one connection: read the request line, send reply (possibly
// ending mid-line), then either close or keep the connection open until the client
// closes it or the server stops, as a real Dovecot does.
struct StatsScript {
  std::string reply;
  bool close = false;
  size_t requestLines = 1;  // LF-ended lines read before the reply (the statistics service's two)

  static StatsScript Reply(std::string bytes) { return {std::move(bytes), false}; }         // then keep open
  static StatsScript ReplyAndClose(std::string bytes) { return {std::move(bytes), true}; }  // also: close mid-line
  static StatsScript CloseAtOnce() { return {"", true}; }
  static StatsScript NeverAnswer() { return {"", false}; }
  // The statistics service: reads the VERSION and DUMP lines, replies, keeps open.
  static StatsScript Dump(std::string bytes) { return {std::move(bytes), false, 2}; }
};

// Listens on a Unix socket in a fresh temp dir. Connection k follows script k; once
// the scripts run out the last one repeats. Connections are served concurrently.
// Thread-safe; stops and removes the socket on destruction.
class FakeStatsServer {
 public:
  explicit FakeStatsServer(std::vector<StatsScript> scripts);
  explicit FakeStatsServer(StatsScript script) : FakeStatsServer(std::vector<StatsScript>{std::move(script)}) {}
  ~FakeStatsServer();
  FakeStatsServer(const FakeStatsServer&) = delete;
  FakeStatsServer& operator=(const FakeStatsServer&) = delete;

  const std::string& Path() const { return path_; }
  // The bytes received on each connection before the first LF (included) or the end.
  std::vector<std::string> Requests() const;
  int Connections() const { return connections_.load(); }
  // Every byte received on each connection that has ended, in the order they ended.
  std::vector<std::string> Received() const;

 private:
  void acceptLoop();
  void serve(int fd, const StatsScript& script);

  TempDir dir_;
  std::string path_;
  std::vector<StatsScript> scripts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> received_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // touched by the acceptor only, until it is joined
  std::thread acceptor_;
};

}  // namespace mailgauge::testing
