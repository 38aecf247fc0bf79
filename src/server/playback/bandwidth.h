// The upload budget and its sharing: the bandwidth manager of the App (app.bw) gives every
// remote playback and download a byte rate every two seconds, so that playbacks share the
// upload fairly, downloads take what playbacks leave, a download waits (errQueued) when the
// upload is already full of playbacks, and players on the local network are never limited.
// It keeps each session's token bucket and its history of kb/s, shows them on the bandwidth
// page, and measures the upload against a speed-test endpoint.
//
// Locks: the bandwidth lock (rank kBandwidthRank) guards budget, buckets and hist. The
// sharing holds it while it asks for the sessions lock (sessionsWithin) and each bucket's
// lock: always bandwidth → sessions → bucket. Writers never take the bandwidth lock while
// sending, only their bucket's (wrap takes it once, to find the bucket). docs/upload-sharing.md
// describes the paths.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/lockorder.h"
#include "http/mux.h"
#include "http/writer.h"
#include "server/playback/plays.h"

namespace brindel::server {

class App;
class TokenBucket;
class ThrottledWriter;

// The setting "bandwidth"; a missing or unreadable one reads as all zero.
struct BandwidthSettings {
  int64_t upload_kbps = 0;    // the upload budget, kb/s; 0 none (nothing is limited)
  int64_t measured_kbps = 0;  // the last measurement, kb/s; 0 never measured
  int64_t measured_at = 0;    // Unix seconds
  bool operator==(const BandwidthSettings&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BandwidthSettings& s);
void from_json(const nlohmann::ordered_json& j, BandwidthSettings& s);
BandwidthSettings bandwidthSettings(App& app);

// A writer wrapped for a play session: the throttled writer, or the writer itself when there
// is no session. Lives on the request's stack like the writer it wraps.
class WrappedWriter {
 public:
  WrappedWriter(http::ResponseWriter& w, std::unique_ptr<ThrottledWriter> tw);
  WrappedWriter(WrappedWriter&&) noexcept;
  ~WrappedWriter();
  http::ResponseWriter& operator*() const { return *w_; }
  http::ResponseWriter* operator->() const { return w_; }

 private:
  std::unique_ptr<ThrottledWriter> tw_;
  http::ResponseWriter* w_;
};

class Bandwidth {
 public:
  explicit Bandwidth(App& app) : a(app) {}
  Bandwidth(const Bandwidth&) = delete;
  Bandwidth& operator=(const Bandwidth&) = delete;

  // At server start: reload, the loop "bandwidth" every 2 s (rebalance) and the loop
  // "sessions" every 60 s (sweepPlays). The ended playbacks were loaded by installPlayback.
  void start();
  // Reads the setting, takes its upload_kbps as the budget and shares it out at once.
  void reload();
  // The cap in kb/s of a new playback or download (0 none), or errQueued (retry 30 s) for a
  // remote download while the remote playbacks leave less than 1000 kb/s.
  base::Result<int> admit(std::string_view kind, bool local);
  // Shares the budget among the sessions active in the last 30 s.
  void rebalance();
  // Water-filling of a pool (bytes per second) among the buckets: each one's rate, in order.
  static std::vector<double> share(const std::vector<TokenBucket*>& buckets, double pool);
  // The writer through which every media byte of the session goes (the writer itself
  // without a session); the bucket is made on first use.
  WrappedWriter wrap(http::ResponseWriter& w, http::Request& r, std::shared_ptr<PlaySession> s);
  // The bandwidth page without its settings: budget_kbps, used_kbps, sessions, by_user, recent.
  nlohmann::ordered_json status();
  int64_t budgetKbps();

  static constexpr size_t kHistory = 60;       // samples kept per session (two minutes)
  static constexpr int kQueuedRetry = 30;      // seconds a queued download waits
  static constexpr double kDownloadFloor = 32768;  // bytes per second a download always gets

 private:
  // The session's bucket, made unlimited when missing; the caller holds mu.
  std::shared_ptr<TokenBucket> bucket(int64_t id);

  App& a;
  // Shared by the bucket lookup of every media request, exclusive for everything else.
  base::RankedSharedMutex mu{kBandwidthRank, "bandwidth lock"};
  int64_t budget = 0;                                          // kb/s, under mu
  std::map<int64_t, std::shared_ptr<TokenBucket>> buckets;     // under mu
  std::map<int64_t, std::vector<int32_t>> hist;                // under mu
};

// Measures the upload: POSTs 24 MiB of random bytes to the address within the limit and
// gives kb/s (201326592 bits ÷ elapsed seconds ÷ 1000, cut), timed on the clock; errors
// "measurement failed: %v" and "measurement failed: HTTP %d".
base::Result<int64_t> measureUpload(const base::Context& ctx, const std::string& url, base::Clock& clock,
                                    base::Duration limit = std::chrono::seconds(60));

// The address measured when the request names none: the speed-test service's "/__up" under
// BRINDEL_SPEEDTEST_BASE, else under the public service.
std::string speedTestURL();

// Makes the App's bandwidth manager.
void installBandwidth(App& app);
// GET and PUT /api/admin/bandwidth, POST /api/admin/bandwidth/measure.
void apiBandwidth(App& app, http::Mux& mux);

}  // namespace brindel::server
