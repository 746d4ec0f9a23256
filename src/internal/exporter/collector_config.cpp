// The `dovecot:` block and `exporter_metrics`: decoded key by key, so that a bad
// value is reported as one line naming its key, and checked for what Dovecot or
// the exposition would refuse only later, at every scrape.

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <optional>

#include "internal/exporter/config.hpp"
#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"
#include "platform/yaml/yaml.hpp"

namespace mailgauge::exporter {
namespace {

constexpr std::string_view kTypeErrors = "yaml: unmarshal errors:\n  ";

// One setting of the block: its key as written in messages, and how to decode
// the document into just that member.
struct Setting {
  std::string name;
  std::function<utils::Status(const yaml::Document&, Config&)> decode;
};

// The block alone, with no key of its own: a block that is not a mapping is
// reported under its own name rather than under its first key.
Setting dovecotBlock() {
  auto schema = std::make_shared<yaml::Schema<Config>>("exporter.Config");
  schema->Field("dovecot", &Config::Dovecot, yaml::Schema<DovecotConfig>("exporter.DovecotConfig"));
  return {"dovecot", [schema](const yaml::Document& doc, Config& out) { return yaml::Decode(doc, *schema, out); }};
}

template <class M>
Setting dovecotSetting(const std::string& key, M DovecotConfig::*member) {
  auto schema = std::make_shared<yaml::Schema<Config>>("exporter.Config");
  yaml::Schema<DovecotConfig> inner("exporter.DovecotConfig");
  inner.Field(key, member);
  schema->Field("dovecot", &Config::Dovecot, std::move(inner));
  return {"dovecot." + key,
          [schema](const yaml::Document& doc, Config& out) { return yaml::Decode(doc, *schema, out); }};
}

Setting topSetting(const std::string& key, bool Config::*member) {
  auto schema = std::make_shared<yaml::Schema<Config>>("exporter.Config");
  schema->Field(key, member);
  return {key, [schema](const yaml::Document& doc, Config& out) { return yaml::Decode(doc, *schema, out); }};
}

const std::vector<Setting>& settings() {
  static const std::vector<Setting> all = {
      dovecotBlock(),
      dovecotSetting("socket", &DovecotConfig::Socket),
      dovecotSetting("scopes", &DovecotConfig::Scopes),
      dovecotSetting("filter", &DovecotConfig::Filter),
      dovecotSetting("columns", &DovecotConfig::Columns),
      dovecotSetting("timeout", &DovecotConfig::Timeout),
      dovecotSetting("max_series", &DovecotConfig::MaxSeries),
      topSetting("exporter_metrics", &Config::ExporterMetrics),
  };
  return all;
}

// "invalid dovecot.timeout: line 7: cannot unmarshal ..." from the decoder's
// message, its lines joined into one. A line break inside a quoted value
// becomes a blank, so the message stays one line whatever the file holds.
utils::Error typeError(const std::string& name, const utils::Error& err) {
  std::string text = err.Text();
  if (text.starts_with(kTypeErrors)) text.erase(0, kTypeErrors.size());
  for (size_t at; (at = text.find("\n  line ")) != std::string::npos;) text.replace(at, 3, "; ");
  std::replace(text.begin(), text.end(), '\n', ' ');
  return utils::Error(fmt::format("invalid {}: {}", name, text));
}

utils::Error invalid(std::string_view name, std::string_view value, std::string_view why) {
  return utils::Error(fmt::format("invalid {} {}: {}", name, utils::Quote(value), why));
}

bool digitsOnly(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), utils::IsDigit); }

// <address>[/bits], IPv4 or IPv6, as Dovecot reads an ip= filter.
bool validRange(std::string_view s) {
  const size_t slash = s.find('/');
  const std::string addr(s.substr(0, slash));
  std::array<unsigned char, 16> buf{};
  unsigned maxBits;
  if (inet_pton(AF_INET, addr.c_str(), buf.data()) == 1) {
    maxBits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf.data()) == 1) {
    maxBits = 128;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  const std::string_view bits = s.substr(slash + 1);
  unsigned n = 0;
  if (!digitsOnly(bits) || bits.size() > 3) return false;
  std::from_chars(bits.data(), bits.data() + bits.size(), n);
  return n <= maxBits;
}

// Why Dovecot would not take this filter, or nothing when it would.
std::optional<std::string> filterProblem(std::string_view f) {
  if (f.find_first_of("\t\r\n") != std::string_view::npos) {
    return "a TAB, CR or LF would break the request line";
  }
  if (f == "connected" || f.starts_with("user=") || f.starts_with("domain=")) return std::nullopt;
  if (f.starts_with("ip=")) {
    if (validRange(f.substr(3))) return std::nullopt;
    return "not an IPv4 or IPv6 address with an optional /bits";
  }
  if (f.starts_with("since=")) {
    const std::string_view t = f.substr(6);
    uint64_t v = 0;
    if (digitsOnly(t) && std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return std::nullopt;
    return "not a Unix time in whole seconds";
  }
  return "not a filter; use connected, user=<wildcard>, domain=<wildcard>, ip=<address>[/bits] or "
         "since=<unix time>";
}

std::optional<std::string> scopeProblem(std::string_view s) {
  if (s == "user" || s == "domain" || s == "ip" || s == "global") return std::nullopt;
  if (s == "session") return "its rows carry text columns (user, ip, service) that cannot be metric values";
  if (s == "command") return "its rows carry text columns (command name and arguments) that cannot be metric values";
  return "not a scope; use user, domain, ip or global";
}

bool validColumn(std::string_view c) {
  return !c.empty() && std::all_of(c.begin(), c.end(), [](char ch) {
    return utils::IsLetter(ch) || utils::IsDigit(ch) || ch == '_' || ch == ':';
  });
}

utils::Status check(const Config& c) {
  const DovecotConfig& d = c.Dovecot;
  if (d.Socket.empty()) return invalid("dovecot.socket", d.Socket, "the path must not be empty");
  if (d.Socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return invalid(
        "dovecot.socket", d.Socket,
        fmt::format("longer than {} bytes, the most a Unix socket path holds", sizeof(sockaddr_un{}.sun_path) - 1));
  }
  if (d.Scopes.empty()) return utils::Error("invalid dovecot.scopes []: name at least one of user, domain, ip, global");
  for (size_t i = 0; i < d.Scopes.size(); ++i) {
    if (auto why = scopeProblem(d.Scopes[i])) return invalid("dovecot.scopes", d.Scopes[i], *why);
    if (std::find(d.Scopes.begin(), d.Scopes.begin() + static_cast<long>(i), d.Scopes[i]) !=
        d.Scopes.begin() + static_cast<long>(i)) {
      return invalid("dovecot.scopes", d.Scopes[i], "listed twice");
    }
  }
  for (const auto& f : d.Filter) {
    if (auto why = filterProblem(f)) return invalid("dovecot.filter", f, *why);
  }
  for (const auto& col : d.Columns) {
    if (!validColumn(col)) {
      return invalid("dovecot.columns", col, "a metric name holds only letters, digits, _ and :");
    }
  }
  if (d.Timeout <= utils::Duration::zero()) {
    return invalid("dovecot.timeout", utils::FormatDuration(d.Timeout), "must be more than zero");
  }
  if (d.MaxSeries < 1) return invalid("dovecot.max_series", std::to_string(d.MaxSeries), "must be at least 1");
  return utils::Ok();
}

}  // namespace

utils::Status DecodeCollectorConfig(std::string_view content, Config& out) {
  auto doc = yaml::Parse(content);
  if (!doc.ok() || doc->Empty()) return utils::Ok();
  // Only the two members are taken from the scratch record: a null document
  // would empty the rest of it, which the first read has already dealt with.
  Config c = out;
  for (const auto& s : settings()) {
    if (auto st = s.decode(*doc, c); !st.ok()) return typeError(s.name, st.error());
  }
  if (auto st = check(c); !st.ok()) return st;
  out.Dovecot = std::move(c.Dovecot);
  out.ExporterMetrics = c.ExporterMetrics;
  return utils::Ok();
}

}  // namespace mailgauge::exporter
