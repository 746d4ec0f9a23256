#pragma once
// The web configuration in force: read and checked at start-up, then re-read on
// demand so that a renewed certificate or a changed password takes effect without
// a restart.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webconfig/basic_auth.hpp"
#include "platform/webconfig/tls.hpp"
#include "platform/webconfig/webconfig.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::webconfig {

// One good version of the file with what was built from it. Immutable; shared by
// the requests and handshakes that use it.
struct Snapshot {
  WebConfig Config;
  TlsContext Tls;         // null when TLS is off
  std::string DummyHash;  // bcrypt setting for unknown users, at the users' highest cost
};

// Owns the path, the last good Snapshot and the credential cache. Thread-safe.
class Source {
 public:
  using ErrorLog = std::function<void(const std::string& line)>;

  // Reads, checks and builds everything at start-up: certificate and key loaded
  // and paired, CA files readable. Any problem is the error, a line naming the key.
  // log gets the versions that are refused; warn the accepted ones that turn a
  // protection off (basic auth, a required client certificate).
  static utils::Result<std::unique_ptr<Source>> Open(std::string path, ErrorLog log, ErrorLog warn = nullptr);

  // The settings to use now. Looks at the file and the certificate, key and CA
  // files it names (identity, size, modification and change times) and rebuilds
  // only when one changed. A version that fails to read, check or build (an empty
  // file included: one being rewritten) leaves the last good one in force and is
  // logged once, until something changes again; so does a file that sets nothing.
  // No read blocks (a FIFO or device
  // in a file's place is refused) or takes more than 1 MiB.
  // Whether TLS is on and rate_limit are fixed at start-up.
  std::shared_ptr<const Snapshot> Current();

  bool TlsEnabled() const { return tls_enabled_; }
  const std::string& Path() const { return path_; }
  Authenticator& Auth() { return auth_; }

  // The identity of one watched file, or of its absence.
  struct FileStamp {
    int Error = 0;
    dev_t Dev = 0;
    ino_t Ino = 0;
    off_t Size = 0;
    int64_t MtimeNs = 0;
    int64_t CtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  Source(std::string path, ErrorLog log, ErrorLog warn)
      : path_(std::move(path)), log_(std::move(log)), warn_(std::move(warn)) {}
  std::vector<FileStamp> stamps(const WebConfig& c) const;
  utils::Result<std::shared_ptr<const Snapshot>> build(bool running) const;

  const std::string path_;
  const ErrorLog log_;
  const ErrorLog warn_;
  bool tls_enabled_ = false;  // set in Open, then read-only
  Authenticator auth_;

  std::mutex mu_;  // guards the members below
  std::shared_ptr<const Snapshot> current_;
  std::vector<FileStamp> current_stamps_;  // of the file and of current_'s files
  std::vector<FileStamp> failed_stamps_;   // of the last version that failed, logged
};

}  // namespace mailgauge::webconfig
