#include "platform/webconfig/source.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>

namespace mailgauge::webconfig {
namespace {

Source::FileStamp stampOf(const std::string& path) {
  Source::FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    s.Error = errno;
    return s;
  }
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Size = st.st_size;
  s.MtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.CtimeNs = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

bool requiresClientCert(const WebConfig& c) {
  return c.Tls.ClientAuth == ClientAuth::kRequireAnyClientCert ||
         c.Tls.ClientAuth == ClientAuth::kRequireAndVerifyClientCert;
}

std::string clientAuthName(const WebConfig& c) {
  return c.Tls.ClientAuthType.empty() ? "NoClientCert" : c.Tls.ClientAuthType;
}

// What a new version turns off that the one in force had on.
std::vector<std::string> protectionsDropped(const WebConfig& was, const WebConfig& now) {
  std::vector<std::string> out;
  if (!was.Users.empty() && now.Users.empty()) {
    out.push_back(fmt::format("basic authentication turned off: basic_auth_users had {} user(s), now none",
                              was.Users.size()));
  }
  if (requiresClientCert(was) && !requiresClientCert(now)) {
    out.push_back(fmt::format("client certificates no longer required: tls_server_config.client_auth_type {}, was {}",
                              clientAuthName(now), clientAuthName(was)));
  }
  return out;
}

}  // namespace

std::vector<Source::FileStamp> Source::stamps(const WebConfig& c) const {
  std::vector<FileStamp> out{stampOf(path_)};
  for (const std::string* f : {&c.Tls.CertFile, &c.Tls.KeyFile, &c.Tls.ClientCaFile}) {
    if (!f->empty()) out.push_back(stampOf(*f));
  }
  return out;
}

utils::Result<std::shared_ptr<const Snapshot>> Source::build(bool running) const {
  // While serving, an empty file is a save in progress (or a mistake), never a
  // request to drop every setting.
  auto config = Load(path_, running);
  if (!config) return config.error();
  auto snap = std::make_shared<Snapshot>();
  snap->Config = std::move(config).value();
  if (snap->Config.TlsEnabled()) {
    auto ctx = BuildTlsContext(snap->Config.Tls);
    // An inline key is not kept once the context holds it (or failed to).
    std::string& key = snap->Config.Tls.Key;
    OPENSSL_cleanse(key.data(), key.size());
    key = std::string();
    if (!ctx) return ctx.error();
    snap->Tls = std::move(ctx).value();
  }
  int cost = 4;
  for (const auto& [user, hash] : snap->Config.Users) cost = std::max(cost, BcryptCost(hash));
  snap->DummyHash = DummyBcryptSetting(cost);
  return std::shared_ptr<const Snapshot>(std::move(snap));
}

utils::Result<std::unique_ptr<Source>> Source::Open(std::string path, ErrorLog log, ErrorLog warn) {
  std::unique_ptr<Source> s(new Source(std::move(path), std::move(log), std::move(warn)));
  // The stamps are taken before reading, so a change during the read is seen next time.
  auto before = stampOf(s->path_);
  auto snap = s->build(false);
  if (!snap) return snap.error();
  s->current_ = std::move(snap).value();
  s->tls_enabled_ = s->current_->Config.TlsEnabled();
  s->current_stamps_ = s->stamps(s->current_->Config);
  s->current_stamps_.front() = before;
  return s;
}

std::shared_ptr<const Snapshot> Source::Current() {
  const std::lock_guard lock(mu_);
  auto now = stamps(current_->Config);
  if (now == current_stamps_ || now == failed_stamps_) return current_;

  auto snap = build(true);
  if (snap && (*snap)->Config.TlsEnabled() != tls_enabled_) {
    snap = utils::Error(tls_enabled_ ? "tls_server_config: TLS settings are gone; turning TLS off takes a restart"
                                     : "tls_server_config: turning TLS on takes a restart");
  }
  if (!snap) {
    failed_stamps_ = now;
    if (log_) log_(fmt::format("web_config_file {:?}: {}; keeping the last good settings", path_, snap.error()));
    return current_;
  }
  if (warn_) {
    for (const auto& dropped : protectionsDropped(current_->Config, (*snap)->Config)) {
      warn_(fmt::format("web_config_file {:?}: {}", path_, dropped));
    }
  }
  const bool same_files = (*snap)->Config.Tls.CertFile == current_->Config.Tls.CertFile &&
                          (*snap)->Config.Tls.KeyFile == current_->Config.Tls.KeyFile &&
                          (*snap)->Config.Tls.ClientCaFile == current_->Config.Tls.ClientCaFile;
  current_ = std::move(snap).value();
  // Stamps taken before the read where they describe the same files, so a change
  // made while building is seen next time.
  if (same_files) {
    current_stamps_ = std::move(now);
  } else {
    current_stamps_ = stamps(current_->Config);
    current_stamps_.front() = now.front();
  }
  failed_stamps_.clear();
  return current_;
}

}  // namespace mailgauge::webconfig
