// Layers of the handler chain that need nothing of the application: security headers,
// on-the-fly gzip of text answers, the request log, a writer that records the status,
// and the dispatcher between the route table and the web client.
//
// The server's chain, outermost first, as the application builds it:
//   chain({busy item, profiler,
//          [](Handler n) { return logRequests(n, requestLogFromEnv()); },
//          [&](Handler n) { return proxyHeaders(n, policy); },
//          SecurityHeaders, compress, session lookup},
//         dispatcher(mux, webClient, acquisitionsRefusal))
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"

namespace brindel::http {

// The Content-Security-Policy every answer carries.
extern const std::string_view kContentSecurityPolicy;

// Sets X-Content-Type-Options, Referrer-Policy, the Content-Security-Policy and, for a
// request that arrived over TLS (or is marked so), Strict-Transport-Security.
Handler securityHeaders(Handler next);

class Mux;

// True when the path (as received) belongs to the route table: it begins "/api/",
// "/hls/", "/s/" or "/dl/".
bool routedPath(std::string_view rawPath);
// Sends routed paths to the table (after asking refuse, whose error writeErr answers)
// and every other path to the web client. A routed path that no route matches gets the
// table's own 404 and never the web client.
Handler dispatcher(const Mux& mux, Handler web,
                   std::function<std::optional<base::Error>(const Request&)> refuse = nullptr);

// True for the types compressed on the fly: JSON, HLS playlists, WebVTT, SSA.
bool compressibleType(std::string_view contentType);
// gzip (level 5, pooled compressors) for clients that accept it, on answers of the
// types above that are not already encoded and not 204, 206 or 304; adds Vary.
Handler compress(Handler next);

// Records the status of the answer for the layer that made it.
class StatusWriter final : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& inner) : in_(inner) {}
  Headers& header() override { return in_.header(); }
  void writeHeader(int status) override {
    if (status_ == 0 && status >= 200) status_ = status;
    in_.writeHeader(status);
  }
  bool wroteHeader() const override { return in_.wroteHeader(); }
  Result<void> write(std::string_view d) override {
    if (status_ == 0) status_ = 200;
    return in_.write(d);
  }
  Result<void> flush() override { return in_.flush(); }
  bool flushable() const override { return in_.flushable(); }
  Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override { return in_.setWriteDeadline(t); }
  Result<void> sendFile(int fd, int64_t off, int64_t len) override {
    if (status_ == 0) status_ = 200;
    return in_.sendFile(fd, off, len);
  }
  ResponseWriter* unwrap() override { return &in_; }
  int status() const { return status_; }

 private:
  ResponseWriter& in_;
  int status_ = 0;
};

// Logs "HTTP method path → status (duration)" for answers of 400 or more or that took
// more than 1 s, except under /s/ and /assets/, when on. The path is shown as addressShown
// gives it. The duration is taken on clock's monotonic time.
Handler logRequests(Handler next, bool on, base::Clock& clock = base::realClock());
// An address as a log line may show it: under /hls/, /s/ and /dl/ the token (the segment
// after the prefix) cut to its first 8 characters, for a token is a credential; any other
// address as it is.
std::string addressShown(std::string_view path);
// The switch as the environment sets it (BRINDEL_DEBUG_HTTP non-empty), read once per call.
bool requestLogFromEnv();

}  // namespace brindel::http
