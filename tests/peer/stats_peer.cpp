// The statistics peer that the end-to-end tests and the benchmarks start: a stand-in
// for Dovecot's statistics socket that can be told what to answer and how to fail.
//
//   mg_stats_peer SOCKET_PATH [OPTIONS]
//
// Old stats' "EXPORT\t<scope>[\t<filter>...]" gets the reply of its scope, whatever
// the filters; a scope it has no reply for, or any other request, gets no byte and
// the connection closed, as Dovecot does. Without options the replies are small
// fixed ones of the user, domain, ip and global scopes (alice and bob).
//
//   --users N          the user scope answers a generated reply of N users
//   --columns C        ... with the first C of Dovecot's user columns (the default 23),
//                      "matched" (the columns the newer statistics also give), or a
//                      comma-separated list of column names
//   --reply FILE       the user scope answers FILE's bytes as they are
//   --stats-reader     Dovecot 2.4's stats-reader instead of old stats: its VERSION
//                      greeting, then for each DUMP the shipped user metrics of the
//                      --users users, made once per set of requested fields
//   --flood            the user scope answers a header, then rows as fast as the
//                      client takes them, never ending; with --stats-reader, each
//                      DUMP does the same (a metric's row, then its users' rows)
//   --dup-first        the first user reply names one user twice, later ones do not
//   --silent           no request is ever answered
//   --record FILE      appends every connection's request (what came up to its first
//                      line break) to FILE as one line, escaped as inside a Go
//                      string literal (\t \n \r \\ \" \xNN)
//   --commands         takes commands on standard input, one a line, each answered
//                      "ok" (or "error ..." on standard output); exits when it closes:
//                        reply FILE         the user scope answers FILE's bytes; no cut
//                        cut OFFSET close   send only the first OFFSET bytes of the
//                                           user reply, then close
//                        cut OFFSET stall   send only the first OFFSET bytes, then
//                                           never another byte
//                      In a cut mode each connection prints "sent OFFSET" once its
//                      bytes are out, so a test knows the exchange is in flight.
//
// Prints "ready" once the socket listens. Like Dovecot, it keeps each connection
// open after the reply until the client closes it. Runs until killed.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/utils/quote.hpp"
#include "reply_gen.hpp"

namespace {

using Bytes = std::shared_ptr<const std::string>;

// The fixed replies, with values that the tests' golden files expect.
const std::map<std::string, std::string, std::less<>> kFixedReplies = {
    {"user",
     "user\tnum_logins\tnum_cmds\tuser_cpu\n"
     "alice@example.com\t3\t17\t0.7032\n"
     "bob@example.com\t1\t4\t0.6\n\n"},
    {"domain", "domain\tnum_logins\tnum_connected_sessions\nexample.com\t4\t1\n\t2\t0\n\n"},
    {"ip", "ip\tnum_logins\tnum_connected_sessions\n127.0.0.1\t6\t1\n\n"},
    {"global",
     "reset_timestamp\tlast_update\tnum_logins\tnum_connected_sessions\n"
     "1700000000\t1700000100.250000\t6\t1\n"},
};
constexpr std::string_view kDuplicateReply = "user\tnum_logins\nalice\t1\nalice\t2\n\n";

enum class Misbehaviour { kNone, kFlood, kDupFirst, kSilent };

struct Cut {
  size_t offset;
  bool stall;  // else close
};

// What the peer answers. The command thread changes it while connections read it,
// so all of it is behind the lock; a connection copies what it needs once.
class State {
 public:
  State(std::map<std::string, Bytes, std::less<>> replies, Misbehaviour misbehaviour, std::string record_path)
      : replies_(std::move(replies)), misbehaviour_(misbehaviour), record_path_(std::move(record_path)) {}

  struct Answer {
    Bytes reply;  // null: close without a byte
    std::optional<Cut> cut;
    Misbehaviour misbehaviour;
    bool first;  // the first connection that asked for anything
  };

  // Records the request and says how to answer its scope.
  Answer Take(std::string_view request, std::string_view scope) {
    std::lock_guard lock(mu_);
    ++requests_;
    if (!record_path_.empty()) {
      std::string line;
      mailgauge::utils::AppendQuotedBody(line, request);
      std::ofstream(record_path_, std::ios::app) << line << '\n';
    }
    Answer a{nullptr, std::nullopt, misbehaviour_, requests_ == 1};
    if (const auto it = replies_.find(scope); it != replies_.end()) {
      a.reply = it->second;
      if (scope == "user") a.cut = cut_;
    }
    return a;
  }

  void SetUserReply(Bytes reply) {
    std::lock_guard lock(mu_);
    replies_["user"] = std::move(reply);
    cut_.reset();
  }
  void SetCut(Cut cut) {
    std::lock_guard lock(mu_);
    cut_ = cut;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Bytes, std::less<>> replies_;
  std::optional<Cut> cut_;
  const Misbehaviour misbehaviour_;
  const std::string record_path_;
  size_t requests_ = 0;
};

// Lines on standard output come from several threads; each is written whole.
void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool sendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the client closes, as Dovecot waits for it to.
void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// head, then rows "<prefix>u<i>\t1\t2" until the client stops taking them; names
// never repeat, so that the client fails for the reply's length and not for a
// duplicate.
void flood(int fd, std::string_view head, std::string_view prefix) {
  if (!sendAll(fd, head)) return;
  std::string batch;
  for (size_t n = 0;; n += 5000) {
    batch.clear();
    for (size_t i = n; i < n + 5000; ++i) {
      batch += prefix;
      batch += 'u';
      batch += std::to_string(i);
      batch += "\t1\t2\n";
    }
    if (!sendAll(fd, batch)) return;
  }
}

void serve(int fd, State& state) {
  std::string request;
  char buf[1024];
  while (request.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  if (request.empty()) {  // a probe that only connects
    ::close(fd);
    return;
  }
  const std::string_view line = std::string_view(request).substr(0, request.find('\n'));
  const size_t tab = line.find('\t');
  std::string_view scope;
  if (tab != std::string_view::npos && line.substr(0, tab) == "EXPORT") {
    scope = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
  }
  const State::Answer a = state.Take(request, scope);
  if (a.reply != nullptr) {
    if (a.misbehaviour == Misbehaviour::kFlood && scope == "user") {
      flood(fd, "user\tnum_logins\tnum_cmds\n", "");
    } else if (a.misbehaviour == Misbehaviour::kDupFirst && scope == "user" && a.first) {
      sendAll(fd, kDuplicateReply);
    } else if (a.misbehaviour == Misbehaviour::kSilent) {
      // Nothing: the client's deadline has to end the exchange.
    } else if (a.cut) {
      sendAll(fd, std::string_view(*a.reply).substr(0, a.cut->offset));
      say("sent " + std::to_string(a.cut->offset));
      if (!a.cut->stall) {
        ::close(fd);
        return;
      }
    } else {
      sendAll(fd, *a.reply);
    }
    drain(fd);
  }
  ::close(fd);
}

// The stats-reader side: the DUMP replies by requested fields, made on first use.
class Dumps {
 public:
  explicit Dumps(size_t users) : users_(users) {}
  const std::string& For(const std::string& request) {
    std::lock_guard lock(mu_);
    auto it = replies_.find(request);
    if (it == replies_.end()) {
      std::vector<std::string> fields;
      size_t at = request.find('\t');
      while (at != std::string::npos) {
        const size_t next = request.find('\t', at + 1);
        fields.push_back(request.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
      }
      it = replies_.emplace(request, mailgauge::bench::MakeStatsDump(users_, fields)).first;
    }
    return it->second;
  }

 private:
  size_t users_;
  std::mutex mu_;  // guards replies_; a reply never changes once made
  std::map<std::string, std::string> replies_;
};

void serveReader(int fd, Dumps& dumps, bool endless) {
  std::string in;
  char buf[4096];
  bool greeted = false;
  if (sendAll(fd, "VERSION\tstats-reader-server\t2\t0\n")) {
    for (;;) {
      const size_t nl = in.find('\n');
      if (nl == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      const std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      if (!greeted) {
        // As Dovecot does: a client that does not say VERSION first is dropped.
        if (!line.starts_with("VERSION\tstats-reader-client\t2\t")) break;
        greeted = true;
      } else if (line == "DUMP" || line.starts_with("DUMP\t")) {
        if (endless) {
          // A metric whose count leaves room for every row under it.
          flood(fd, "mailgauge_commands\t18446744073709551615\t0\n", "mailgauge_commands_");
          break;
        }
        if (!sendAll(fd, dumps.For(line))) break;
      }
    }
  }
  ::close(fd);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool parseSize(std::string_view text, size_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return true;
}

// The user reply of --users and --columns, or why the columns are not known.
std::optional<std::string> generatedReply(size_t users, const std::string& columns) {
  namespace bench = mailgauge::bench;
  if (size_t n = 0; parseSize(columns, n)) return bench::MakeUserReply(users, n);
  if (columns == "matched") return bench::MakeUserReplyOf(users, bench::kMatchedColumns);
  std::vector<std::string_view> names;
  std::string_view rest = columns;
  while (!rest.empty()) {
    const std::string_view name = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    bool known = false;
    for (const auto c : bench::kUserColumns) known = known || c == name;
    if (!known) return std::nullopt;
    names.push_back(name);
  }
  return bench::MakeUserReplyOf(users, names);
}

// Carries out one line of standard input; returns the answer to print.
std::string command(const std::string& line, State& state) {
  std::istringstream in(line);
  std::string verb, arg, how, extra;
  in >> verb >> arg >> how >> extra;
  size_t offset = 0;
  if (verb == "reply" && !arg.empty() && how.empty()) {
    auto bytes = readFile(arg);
    if (!bytes) return "error cannot read " + arg;
    state.SetUserReply(std::make_shared<const std::string>(std::move(*bytes)));
    return "ok";
  }
  if (verb == "cut" && parseSize(arg, offset) && (how == "close" || how == "stall") && extra.empty()) {
    state.SetCut({offset, how == "stall"});
    return "ok";
  }
  return "error unknown command '" + line + "'";
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s SOCKET_PATH [--users N [--columns C|matched|NAME,...] | --reply FILE]\n"
               "       [--stats-reader] [--flood | --dup-first | --silent] [--record FILE] [--commands]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return usage(argv[0]);
  const std::string path = argv[1];
  std::optional<size_t> users;
  std::string columns = "23", reply_file, record;
  bool reader = false, commands = false;
  Misbehaviour misbehaviour = Misbehaviour::kNone;
  for (int i = 2; i < argc; ++i) {
    const std::string_view opt = argv[i];
    const bool has_value = i + 1 < argc;
    size_t n = 0;
    if (opt == "--users" && has_value && parseSize(argv[i + 1], n)) {
      users = n;
      ++i;
    } else if (opt == "--columns" && has_value) {
      columns = argv[++i];
    } else if (opt == "--reply" && has_value) {
      reply_file = argv[++i];
    } else if (opt == "--record" && has_value) {
      record = argv[++i];
    } else if (opt == "--stats-reader") {
      reader = true;
    } else if (opt == "--commands") {
      commands = true;
    } else if (opt == "--flood") {
      misbehaviour = Misbehaviour::kFlood;
    } else if (opt == "--dup-first") {
      misbehaviour = Misbehaviour::kDupFirst;
    } else if (opt == "--silent") {
      misbehaviour = Misbehaviour::kSilent;
    } else {
      return usage(argv[0]);
    }
  }
  if ((reader && !users && misbehaviour != Misbehaviour::kFlood) || (users && !reply_file.empty()))
    return usage(argv[0]);

  std::map<std::string, Bytes, std::less<>> replies;
  for (const auto& [scope, bytes] : kFixedReplies) replies[scope] = std::make_shared<const std::string>(bytes);
  if (!reply_file.empty()) {
    auto bytes = readFile(reply_file);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", reply_file.c_str());
      return 1;
    }
    replies["user"] = std::make_shared<const std::string>(std::move(*bytes));
  } else if (users && !reader) {
    auto bytes = generatedReply(*users, columns);
    if (!bytes) {
      std::fprintf(stderr, "unknown column in --columns %s\n", columns.c_str());
      return 2;
    }
    replies["user"] = std::make_shared<const std::string>(std::move(*bytes));
  }
  State state(std::move(replies), misbehaviour, record);
  Dumps dumps(users.value_or(0));
  // A test that stops reading our standard output must not end the peer.
  std::signal(SIGPIPE, SIG_IGN);

  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (lfd < 0 || path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "cannot make a socket at %s\n", path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());  // a stale socket of an earlier run
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("bind");
    return 1;
  }
  // Any user may connect, as to Dovecot's listener in the tests' configurations.
  ::chmod(path.c_str(), 0666);

  // Connections are served on threads of their own, never joined: the peer ends
  // when it is killed or, with --commands, when standard input closes.
  std::thread([&] {
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        std::perror("accept");
        std::_Exit(1);
      }
      if (reader) {
        std::thread(serveReader, fd, std::ref(dumps), misbehaviour == Misbehaviour::kFlood).detach();
      } else {
        std::thread(serve, fd, std::ref(state)).detach();
      }
    }
  }).detach();
  say("ready");

  if (!commands) {
    for (;;) ::pause();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    say(command(line, state));
  }
  std::fflush(stdout);
  std::_Exit(0);
}
