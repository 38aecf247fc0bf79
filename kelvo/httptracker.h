// Announces over HTTP and HTTPS (BEP 3) with compact peer lists (BEP 23).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kelvo/httpclient.h"
#include "kelvo/logger.h"
#include "kelvo/tracker.h"
#include "kelvo/url.h"

namespace kelvo::httptracker {

// An answer that is no readable tracker answer: "http status: <code>".
class StatusError : public ErrorBase {
 public:
  StatusError(int code, std::vector<std::pair<std::string, std::string>> header, std::string body)
      : code(code), header(std::move(header)), body(std::move(body)) {}
  std::string text() const override { return "http status: " + std::to_string(code); }
  std::string_view typeName() const override { return "*httptracker.StatusError"; }
  std::string headerValue(std::string_view name) const;
  int code;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
};

class HTTPTracker : public tracker::Tracker {
 public:
  HTTPTracker(std::string rawURL, const kelvo::URL& u, Duration timeout, std::shared_ptr<httpclient::Transport> t,
              std::string userAgent, int64_t maxResponseLength);

  Awaitable<Result<tracker::AnnounceResponse>> announce(Context ctx, tracker::AnnounceRequest req) override;
  std::string url() const override { return rawURL_; }

  // The announce address for a request, parameters in the order trackers expect.
  std::string announceURL(const tracker::AnnounceRequest& req) const;
  std::string trackerID() const;

 private:
  std::string rawURL_;
  std::shared_ptr<Logger> log_;
  httpclient::Client http_;
  std::atomic<std::shared_ptr<const std::string>> trackerID_;
  std::string userAgent_;
  int64_t maxResponseLength_;
};

// "tracker respsonse too large: %d" is matched by its text; the decode failure is
// tracker::errDecode().

}  // namespace kelvo::httptracker
