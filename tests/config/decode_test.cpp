/*
 * Checks how YAML configuration text becomes settings, along two paths: strings handed straight to
 * Decode, and files on disk read by Load and passed to UnpackSettings. Decode returns a
 * configuration together with a list of errors, so the helpers common and http each pick out the
 * error that matters to one section and turn the pair into a single Result. The fixture test
 * renders both paths as text and compares it with stored expectations, while the later tests use
 * tables of short inputs. Tests that look at log output swap the process-wide logger for a
 * collecting one and put the default back afterwards.
 */
#include "config/decode.hpp"
#include "config/load.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pkg/logger/logger.hpp"
#include "pkg/utils/quote.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The server's built-in defaults; the reads start from them.
Config defaults() {
  Config c;
  c.Logging = {"debug", "/var/log/tamsel-exporter/mailgauge.log", "10MB", 168h};
  c.Address = "0.0.0.0";
  c.Port = 9107;
  c.MetricsPath = "/metrics";
  return c;
}

// The common section as start-up takes it, or its error.
utils::Result<Config> common(std::string_view content, const Config& base) {
  // Decode gives a configuration even when some section is bad, so success is judged by the error
  // list. Only a kFileIgnored error counts here: content with a good port and a bad http block
  // still returns its configuration.
  Decoded d = Decode(content, base);
  for (const auto& e : d.Errors) {
    if (e.OnError == OnError::kFileIgnored) return e.Error;
  }
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // configuration would be copied.
  return std::move(d.Config);
}

// A scrape setting that differs from its zero value, so emptying shows.
Settings settingsBefore() { return {"before", false}; }

// The labels, their order and the quoting are the format of the .want files, compared byte for
// byte, so a change here means changing each of those files. Quoting makes an empty text show as a
// pair of quotes.
std::string render(const utils::Result<Config>& r) {
  if (!r.ok()) return "error: " + r.error().Text() + "\n";
  const Config& c = *r;
  return fmt::format("Level: {}\nLogPath: {}\nMaxSize: {}\nMaxAge: {}\nAddress: {}\nPort: {}\nMetricsPath: {}\n",
                     utils::Quote(c.Logging.Level), utils::Quote(c.Logging.LogPath), utils::Quote(c.Logging.MaxSize),
                     utils::FormatDuration(c.Logging.MaxAge), utils::Quote(c.Address), c.Port,
                     utils::Quote(c.MetricsPath));
}

// On failure the settings are left out of the text, which is why the fixture test checks
// separately that they kept their earlier value.
std::string render(const utils::Status& st, const Settings& s) {
  if (!st.ok()) return "error: " + st.error().Text() + "\n";
  return fmt::format("ScrapeUri: {}\nInsecure: {}\n", utils::Quote(s.ScrapeUri), s.Insecure);
}

// Each NAME.good.yaml / NAME.bad.yaml (good: the common section decodes) gives
// the common section and the scrape settings of NAME.good.want / NAME.bad.want.
TEST(ConfigFixturesTest, BothReadsMatchExpectations) {
  const fs::path dir = fs::path(MAILGAUGE_TEST_FIXTURES) / "config";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".yaml") files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting keeps the order of failures the same from
  // run to run.
  std::sort(files.begin(), files.end());
  // Without a minimum, an empty or wrong directory would run the loop zero times and pass.
  ASSERT_GE(files.size(), 10u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string content = testing::ReadFile(path.string());
    const auto got_common = common(content, defaults());
    Settings settings = settingsBefore();
    // This read opens the file itself by path, while the one above works on the content already in
    // memory; both start from the same defaults.
    const auto st = UnpackSettings(Load(path.string(), defaults()), path.string(), settings);
    if (!st.ok()) {
      EXPECT_EQ(settings.ScrapeUri, "before") << "a failed read must keep the settings";
    }
    const std::string got = render(got_common) + "--- settings\n" + render(st, settings);
    fs::path want = path;
    // Only the last extension is replaced: a.good.yaml becomes a.good.want.
    want.replace_extension(".want");
    EXPECT_EQ(got, testing::ReadFile(want.string()));
    // The stem of a.good.yaml is a.good, whose own extension is .good, so the file name itself
    // states whether the common section must decode.
    EXPECT_EQ(got_common.ok(), path.stem().extension() == ".good");
  }
}

// Collects log lines for one test.
class Lines : public logger::Writer {
 public:
  utils::Result<size_t> Write(std::string_view line) override {
    // Text and Write take the same lock, so a line logged from another thread cannot be appended
    // while the text is being copied out.
    std::lock_guard lock(mu_);
    text_ += line;
    // Returning the full length reports the line as completely written.
    return line.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class ScrapeSettingsTest : public ::testing::Test {
 protected:
  // The logger is global and shares ownership of lines_, so the collector stays alive as long as
  // either holds it. Each test gets a new fixture object and so starts with no collected text.
  void SetUp() override { logger::Init(lines_, "debug"); }
  void TearDown() override { logger::InitDefaultLog(); }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  testing::TempDir dir_;
};

// What the set-up reports of the scrape settings of the file at path.
utils::Status report(const std::string& path) {
  // The decoded settings are dropped; callers look only at the status and at what was logged.
  Settings settings;
  return UnpackSettings(Load(path, defaults()), path, settings);
}

TEST_F(ScrapeSettingsTest, MissingFileIsNoError) {
  const std::string path = dir_.File("missing.yaml");
  ASSERT_TRUE(report(path).ok());
  // A missing file gives an ok status, so the log is the only place where it shows.
  EXPECT_THAT(lines_->Text(), HasSubstr(path + " file not found"));
  EXPECT_THAT(lines_->Text(), HasSubstr("Use default config"));
}

TEST_F(ScrapeSettingsTest, UnopenableAndUnreadablePaths) {
  // A socket has a status but cannot be opened; a directory opens but cannot be read.
  const std::string sock = dir_.File("config.sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because sun_path needs room for a terminating zero. The zeroed addr supplies
  // that byte, and a temporary directory with too long a name fails here instead of overrunning
  // the array.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the file system, so it has to come before the
  // path is loaded.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto st = report(sock);
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "open " + sock + ": no such device or address");
  EXPECT_THAT(lines_->Text(), HasSubstr("Failed to open config file: open " + sock));

  const std::string sub = dir_.File("sub");
  fs::create_directory(sub);
  st = report(sub);
  ASSERT_FALSE(st.ok());
  // Opening the directory succeeds and the first read fails, so the error comes through the YAML
  // reader and lacks the "open" prefix of the socket case.
  EXPECT_EQ(st.error().Text(), "yaml: input error: read " + sub + ": is a directory");
}

TEST(WebConfigFileKey, DecodedAndDetectedWhereTheFileCannotBe) {
  auto c = common("web_config_file: /etc/x/web.yml\n", defaults());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->WebConfigFile, "/etc/x/web.yml");
  EXPECT_EQ(common("port: 1\n", defaults())->WebConfigFile, "") << "the default";
  EXPECT_FALSE(common("web_config_file: [a]\n", defaults()).ok());

  struct Case {
    const char* name;
    const char* content;
    bool names;
  };
  // The text "x" for port parses as YAML but does not fit a number, while "port: [" is never
  // closed and yields no document at all. The key must be noticed in both situations, even with a
  // space before its colon, but not inside a comment, under another key or without a value.
  const Case cases[] = {
      {"set", "port: \"x\"\nweb_config_file: web.yml\n", true},
      {"set, file unparsable", "port: [\n  web_config_file : web.yml\n", true},
      {"empty value", "port: \"x\"\nweb_config_file: \"\"\n", false},
      {"null value", "port: \"x\"\nweb_config_file:\n", false},
      {"absent", "port: \"x\"\n", false},
      {"in a comment of an unparsable file", "port: [\n# web_config_file: web.yml\n", false},
      {"nested elsewhere", "log:\n  web_config_file: web.yml\n", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Decode is called directly because common would pass on only the configuration or the error
    // and lose this flag.
    EXPECT_EQ(Decode(k.content, defaults()).NamesWebConfigFile, k.names);
  }
}

// The http block as start-up takes it over base, or its error; a file whose
// common section fails is ignored whole.
utils::Result<HttpConfig> http(std::string_view content, const HttpConfig& base) {
  Config c = defaults();
  // The base goes in before decoding, so keys absent from the block keep its values.
  c.Http = base;
  Decoded d = Decode(content, c);
  for (const auto& e : d.Errors) {
    // The first matching error decides. An ignored file gives back base as a success, not as an
    // error; errors of other sections are passed over.
    if (e.OnError == OnError::kFileIgnored) return base;
    if (e.Keys == "http") return e.Error;
  }
  return d.Config.Http;
}

TEST(HttpConfigTest, DecodesDeadlinesAndTheScrapeBoundAndRefusesBadOnes) {
  // The three deadlines differ from one another, so a value landing in the wrong member is
  // noticed.
  const HttpConfig base{10s, 120s, 60s};
  struct Case {
    std::string name, yaml;
    HttpConfig want;
    std::string error;  // expected error text; empty when decoding succeeds
  };
  // For rows with an error text, want is only a filler and is not compared. Durations may combine
  // units, as 1m30s gives 90s, and 64MiB is 64 << 20, or 67108864 bytes.
  const Case cases[] = {
      {"no http block keeps every default", "port: 1\n", base, ""},
      {"a file that does not parse is ignored whole", "http: [\n", base, ""},
      {"keys left out keep their defaults", "http:\n  idle_timeout: 5m\n", {10s, 5min, 60s}, ""},
      {"every key",
       "http:\n  read_header_timeout: 2s\n  idle_timeout: 1m30s\n  write_timeout: 250ms\n",
       {2s, 90s, 250ms},
       ""},
      {"unknown keys are ignored", "http:\n  keep: 1\n", base, ""},
      {"not a duration", "http:\n  write_timeout: soon\n", base,
       "invalid http.write_timeout \"soon\": time: invalid duration \"soon\""},
      {"a number without unit", "http:\n  idle_timeout: 30\n", base,
       "invalid http.idle_timeout \"30\": time: missing unit in duration \"30\""},
      {"zero", "http:\n  read_header_timeout: 0s\n", base,
       "invalid http.read_header_timeout \"0s\": must be greater than zero"},
      {"negative", "http:\n  write_timeout: -1s\n", base,
       "invalid http.write_timeout \"-1s\": must be greater than zero"},
      {"empty", "http:\n  write_timeout:\n", base, "invalid http.write_timeout \"\": time: invalid duration \"\""},
      {"a bound on concurrent scrapes", "http:\n  max_concurrent_scrapes: 2\n", {10s, 120s, 60s, 2}, ""},
      {"a bound of 0 is no bound", "http:\n  max_concurrent_scrapes: 0\n", base, ""},
      {"a memory bound", "http:\n  max_scrape_memory: 64MiB\n", {10s, 120s, 60s, 0, 64 << 20}, ""},
      {"a memory bound of 0 is no bound", "http:\n  max_scrape_memory: 0\n", {10s, 120s, 60s, 0, 0}, ""},
      {"a memory bound that is no size", "http:\n  max_scrape_memory: lots\n", base,
       "invalid http.max_scrape_memory \"lots\": must be a size such as 256MiB, 0 for no limit"},
      {"a negative memory bound", "http:\n  max_scrape_memory: -1MiB\n", base,
       "invalid http.max_scrape_memory \"-1MiB\": must be a size such as 256MiB, 0 for no limit"},
  };
  // The last value exceeds the largest unsigned 64-bit number, about 1.8e19, so it must be refused
  // and not wrapped or clamped.
  for (const std::string bad : {"-1", "two", "1.5", "\"\"", "99999999999999999999"}) {
    // The message quotes the decoded value: a quoted empty YAML text appears there as nothing
    // between the quotes.
    const std::string shown = bad == "\"\"" ? "" : bad;
    auto got = http("http:\n  max_concurrent_scrapes: " + bad + "\n", base);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(),
              "invalid http.max_concurrent_scrapes \"" + shown + "\": must be a whole number, 0 for no limit");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = http(c.yaml, base);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      // A refused block has no value to compare.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->ReadHeaderTimeout, c.want.ReadHeaderTimeout);
    EXPECT_EQ(got->IdleTimeout, c.want.IdleTimeout);
    EXPECT_EQ(got->WriteTimeout, c.want.WriteTimeout);
    EXPECT_EQ(got->MaxConcurrentScrapes, c.want.MaxConcurrentScrapes);
    EXPECT_EQ(got->MaxScrapeMemory, c.want.MaxScrapeMemory);
  }
  // A block of the wrong kind is refused on one line.
  auto wrong = http("http: 5\n", base);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), ::testing::StartsWith("invalid http block: yaml: unmarshal errors: line 1:"));
  EXPECT_EQ(wrong.error().Text().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace mailgauge::config
