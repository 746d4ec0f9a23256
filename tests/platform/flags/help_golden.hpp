#pragma once
// The service's help text at 80 columns, byte for byte.

#include <string>

namespace mailgauge::flags {

inline const std::string kHelpAt80 =
    "usage: mailgauge [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https,\n"
    "                                Default: false.\n"
    "  -c, --config=\"/etc/tamsel-exporter/mailgauge.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

}  // namespace mailgauge::flags
