// The router over arbitrary request lines: path cleaning against a port of the
// classic path-cleaning algorithm, route choice against a brute-force matcher, and
// every redirect followed once, which must then be served without another one.
//
// Input: method, NUL, request target, NUL, Host header.

#include <vector>

#include "fuzz_check.hpp"
#include "platform/web/router.hpp"
#include "platform/web/url.hpp"
#include "pkg/utils/quote.hpp"
#include "support/recording_writer.hpp"

namespace {

namespace web = mailgauge::web;
using mailgauge::utils::Quote;

// Both the real router and referenceMatch work from this list, so a new pattern is covered by
// both. A trailing "/" marks a subtree, and a pattern without a leading "/" starts with a host.
const std::vector<std::string> kPatterns = {"/healthz",        "/metrics",      "/",
                                            "/favicon.ico",    "/sub/",         "/sub/deep/",
                                            "/sub/deep/exact", "example.com/h", "example.com/hs/"};

struct Recorder : mailgauge::testing::RecordingWriter {
  // Stays empty if no handler ran, as for a redirect or a 404.
  std::string handler_;  // the pattern whose handler ran
};

const web::Router& router() {
  // Built once, on the first call, and shared by later inputs; never freed.
  static const web::Router* r = [] {
    auto* router = new web::Router;
    for (const auto& p : kPatterns) {
      auto st = router->Handle(p, [p](web::ResponseWriter& w, const web::Request&) {
        // The cast holds because serve() is the only caller and passes a Recorder. Serving this
        // router with another writer type would be undefined behaviour.
        static_cast<Recorder&>(w).handler_ = p;
        w.WriteHeader(200);
      });
      if (!st) std::abort();
    }
    return router;
  }();
  return *r;
}

// Rooted path cleaning written the way the classic algorithm scans: one pass with
// a write index that backs up over ".." segments.
std::string referenceClean(std::string_view in) {
  // After this p is never empty, which p.back() below relies on.
  const std::string p = in.starts_with('/') ? std::string(in) : "/" + std::string(in);
  std::string out = "/";
  size_t r = 1;
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Removes the last segment and then its slash, but never the root: for "/a/b/../c" out goes
      // from "/a/b" to "/a" and ends as "/a/c", while "/.." stays "/". A name like "..." fails the
      // test above and is copied as an ordinary segment.
      r += 2;
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  // The loop drops a trailing slash, so it is put back here: "/a/b/" stays as it is, "/a/b/.."
  // becomes "/a" and "/a/b/../" becomes "/a/". The root already has its slash.
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

// Exact beats prefix, the longest prefix wins, host patterns before plain ones.
std::string referenceMatch(const std::string& host, const std::string& path) {
  // Any hit in the host round ends the search, so a host prefix such as "example.com/hs/" wins
  // even over an exact plain pattern.
  for (const std::string& key : {host + path, path}) {
    std::string best;
    for (const auto& p : kPatterns) {
      if (p == key) return p;
      // "/sub/deep/x" starts with "/", "/sub/" and "/sub/deep/"; the size test keeps the last of
      // these whatever the list order.
      if (p.ends_with('/') && key.starts_with(p) && p.size() > best.size()) best = p;
    }
    if (!best.empty()) return best;
  }
  // Not reached for a path starting with "/", since the pattern "/" matches it.
  return "";
}

Recorder serve(web::Request& r) {
  Recorder w;
  router().ServeHTTP(w, r);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = mailgauge::fuzz::Split<3>(mailgauge::fuzz::Text(data, size), '\0');
  web::Request r;
  r.Method = parts[0].empty() ? "GET" : std::string(parts[0]);
  r.Target = std::string(parts[1]);
  r.Host = std::string(parts[2]);

  // Cleans the raw target, query included, before it is parsed, so the comparison also covers
  // texts that are not valid targets.
  const std::string cleaned = web::detail::CleanPath(r.Target);
  FUZZ_CHECK(cleaned == referenceClean(r.Target), "CleanPath({}) = {}, expected {}", Quote(r.Target), Quote(cleaned),
             Quote(referenceClean(r.Target)));
  FUZZ_CHECK(web::detail::CleanPath(cleaned) == cleaned, "CleanPath is not idempotent on {}", Quote(cleaned));

  if (!web::detail::ParseTarget(r)) return 0;  // the server answers 400 itself
  const Recorder w = serve(r);
  const std::string what = fmt::format("{} {} (host {})", r.Method, Quote(r.Target), Quote(r.Host));

  if (r.Target == "*") {
    FUZZ_CHECK(w.Status() == 400, "{}: status {}", what, w.Status());
    return 0;
  }
  if (r.Method == "CONNECT") return 0;  // proxy requests keep their path as sent
  // The patterns carry no port, so the host must lose its own before it is compared.
  const std::string host = web::detail::StripHostPort(r.Host);
  switch (w.Status()) {
    case 200: {
      FUZZ_CHECK(web::detail::CleanPath(r.Path) == r.Path, "{}: an unclean path reached a handler", what);
      const std::string want = referenceMatch(host, r.Path);
      FUZZ_CHECK(w.handler_ == want, "{}: served by {}, expected {}", what, Quote(w.handler_), Quote(want));
      break;
    }
    case 404:
      FUZZ_CHECK(w.Body() == "404 page not found\n", "{}: 404 body {}", what, Quote(w.Body()));
      FUZZ_CHECK(referenceMatch(host, r.Path).empty(), "{}: 404 although {} matches", what,
                 referenceMatch(host, r.Path));
      break;
    case 301: {
      const std::string location(w.Sent().Get("Location"));
      // Keeps the Host header, because host patterns could otherwise choose another route for the
      // second request.
      web::Request next;
      next.Method = "GET";
      next.Target = location;
      next.Host = r.Host;
      FUZZ_CHECK(location.starts_with('/') && web::detail::ParseTarget(next), "{}: Location {} cannot be requested",
                 what, Quote(location));
      // Compares only whether there is a query, not its text.
      FUZZ_CHECK(next.RawQuery.empty() == r.RawQuery.empty(), "{}: Location {} lost or invented the query", what,
                 Quote(location));
      const Recorder again = serve(next);
      // Any other status will do, a 404 included; only a second redirect fails.
      FUZZ_CHECK(again.Status() != 301, "{}: Location {} redirects again to {}", what, Quote(location),
                 Quote(std::string(again.Sent().Get("Location"))));
      break;
    }
    default:
      FUZZ_CHECK(false, "{}: status {}", what, w.Status());
  }
  return 0;
}
