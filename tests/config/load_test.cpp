// The one loader: one read of the file, each section under its policy.

#include "config/load.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace mailgauge::config {
namespace {

TEST(LoadTest, EachSectionFollowsItsPolicy) {
  Config defaults;
  defaults.Port = 9107;
  defaults.Address = "0.0.0.0";
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string outcome;  // "applied", "ignored", "stop" or "web" (ignored, and start-up stops)
    int64_t port;         // the port the records end with
  };
  // The rows pair each kind of bad section with its effect. A bad common section outranks a bad
  // collector section, which alone would stop start-up.
  const Case cases[] = {
      {"no file", nullptr, "ignored", 9107},
      {"every section good", "port: 1\ndovecot: {scopes: [user]}\nhttp: {idle_timeout: 5s}\nscrape_uri: x\n", "applied",
       1},
      {"common section bad: the whole file is ignored, the collector's bad value too", "port: x\ndovecot: 5\n",
       "ignored", 9107},
      {"common section bad in a file naming web_config_file", "port: x\nweb_config_file: web.yml\n", "web", 9107},
      {"collector section bad: start-up stops", "port: 1\ndovecot: {timeout: 0s}\n", "stop", 9107},
      {"http section bad: start-up stops", "port: 1\nhttp: {idle_timeout: never}\n", "stop", 9107},
      {"scrape settings bad: the others apply", "port: 1\nscrape_uri: [x]\n", "applied", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps one row's file from being found by the "no file" row.
    testing::TempDir dir;
    const std::string path = dir.File("mailgauge.yaml");
    if (c.content != nullptr) testing::WriteFile(path, c.content);
    const Loaded got = Load(path, defaults);
    std::string outcome = "applied";
    if (got.Stop) outcome = "stop";
    // Tested after Stop so that an ignored file is reported as such whatever Stop says.
    if (got.Ignored) outcome = got.WebConfigUnreadable ? "web" : "ignored";
    EXPECT_EQ(outcome, c.outcome);
    // The "stop" rows contain port: 1 yet expect 9107: a file that stops start-up leaves the
    // defaults in place and is not applied in part.
    EXPECT_EQ(got.Config.Port, c.port);
    // The content is kept for a rejected file too; it is absent only when there was no file.
    EXPECT_EQ(got.File.Content.has_value(), c.content != nullptr);
    EXPECT_EQ(got.File.Missing, c.content == nullptr);
  }
}

}  // namespace
}  // namespace mailgauge::config
