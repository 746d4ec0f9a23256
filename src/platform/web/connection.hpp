#pragma once
// What the accepting side and one session know of each other, without Asio: the
// server keeps a set of Connections, and a session reaches its server through a
// SessionHost. Included only by the server's own sources.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/web/router.hpp"
#include "platform/web/server_timeouts.hpp"

namespace mailgauge::web::detail {

// One accepted connection as the server sees it. State and since are written on the
// connection's strand and read by the server when it picks one to reclaim (atomics).
class Connection {
 public:
  enum class State {
    kIdle,     // no byte of a next request has arrived yet
    kHeaders,  // a request's head is arriving
    kBusy,     // reading a body, running a handler or writing a reply
  };
  virtual ~Connection() = default;

  // Each posts to the connection's strand and may be called from any thread.
  virtual void CloseIfIdle() = 0;  // closes it when it is kIdle by then
  virtual void ForceClose() = 0;   // shuts it down whatever it does

  State CurrentState() const { return state_.load(std::memory_order_relaxed); }
  // When the current state began (steady clock ticks).
  std::chrono::steady_clock::rep Since() const { return since_.load(std::memory_order_relaxed); }

 protected:
  void enter(State s) {
    state_.store(s, std::memory_order_relaxed);
    since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<State> state_{State::kIdle};
  std::atomic<std::chrono::steady_clock::rep> since_{0};
};

// The server as one session sees it. Thread-safe.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual const Router& GetRouter() const = 0;
  virtual const ServerTimeouts& GetTimeouts() const = 0;
  virtual bool IsShuttingDown() const = 0;
  // Runs task (true) on a thread of its own, or hands it false when the server stops
  // before it ran.
  virtual void RunBlocking(std::function<void(bool run)> task) = 0;
  // A connection failed its TLS handshake (or spoke plain HTTP to the TLS port).
  virtual void TlsFailed(const std::string& line) = 0;
  // The session has closed its stream; called once, on its strand.
  virtual void Finished(const std::shared_ptr<Connection>& c) = 0;
};

}  // namespace mailgauge::web::detail
