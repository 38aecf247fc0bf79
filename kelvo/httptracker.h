// Announces over HTTP and HTTPS (BEP 3) with compact peer lists (BEP 23).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kelvo/httpclient.h"
#include "kelvo/logger.h"
#include "kelvo/tracker.h"
#include "kelvo/url.h"

namespace kelvo::detail {

// An answer that is no readable tracker answer: "http status: <code>".
class HttpStatusError : public ErrorBase {
 public:
  HttpStatusError(int code, std::vector<std::pair<std::string, std::string>> header, std::string body)
      : code(code), header(std::move(header)), body(std::move(body)) {}
  std::string text() const override { return "http status: " + std::to_string(code); }
  std::string_view typeName() const override { return "*httptracker.StatusError"; }
  std::string headerValue(std::string_view name) const;
  int code;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
};

class HTTPTracker : public Tracker {
 public:
  HTTPTracker(std::string rawURL, const kelvo::URL& u, Duration timeout, std::shared_ptr<HttpTransport> t,
              std::string userAgent, int64_t maxResponseLength, std::shared_ptr<LogHandler> logs = {});

  Awaitable<Result<AnnounceResponse>> announce(Context ctx, AnnounceRequest req) override;
  std::string url() const override { return rawURL_; }

  // The announce address for a request, parameters in the order trackers expect.
  std::string announceURL(const AnnounceRequest& req) const;
  std::string trackerID() const;

 private:
  std::string rawURL_;
  std::shared_ptr<Logger> log_;
  HttpClient http_;
  std::atomic<std::shared_ptr<const std::string>> trackerID_;
  std::string userAgent_;
  int64_t maxResponseLength_;
};

// "tracker respsonse too large: %d" is matched by its text; the decode failure is
// Errc::TrackerDecode.

}  // namespace kelvo::detail
