// What every tracker transport shares: the Tracker interface, the announce request
// and answer, events, the tracker's own failure, compact peers and tiers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/netx.h"
#include "kelvo/random.h"

namespace kelvo::detail {

// What a tracker is told about one torrent.
struct AnnounceTorrent {
  int64_t bytesUploaded = 0;
  int64_t bytesDownloaded = 0;
  int64_t bytesLeft = 0;
  std::array<uint8_t, 20> infoHash{};
  std::array<uint8_t, 20> peerID{};
  int port = 0;
};

enum class AnnounceEvent : int32_t { None = 0, Completed = 1, Started = 2, Stopped = 3 };
// "empty", "completed", "started", "stopped".
std::string_view toString(AnnounceEvent e);

struct AnnounceRequest {
  AnnounceTorrent torrent;
  AnnounceEvent event = AnnounceEvent::None;
  int numWant = 0;
};

struct AnnounceResponse {
  std::chrono::seconds interval{0};
  std::chrono::seconds minInterval{0};
  int32_t leechers = 0;
  int32_t seeders = 0;
  std::string warningMessage;
  std::vector<TCPAddr> peers;
};

// The failure a tracker reports itself; its text is the reason alone.
class TrackerError : public ErrorBase {
 public:
  TrackerError(std::string reason, std::chrono::seconds retryIn) : failureReason(std::move(reason)), retryIn(retryIn) {}
  std::string text() const override { return failureReason; }
  std::string_view typeName() const override { return "*tracker.Error"; }
  std::string failureReason;
  std::chrono::seconds retryIn{0};
};
Error makeTrackerError(std::string reason, std::chrono::seconds retryIn);
// "retry in" as whole minutes; 0 when absent or not a whole number.
std::chrono::seconds parseRetryIn(std::string_view minutes);

// A peer's 6-byte form: IPv4 address then port, both big-endian.
struct CompactPeer {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;

  static CompactPeer fromAddr(const TCPAddr& a);  // the IPv4 form of the address
  std::array<uint8_t, 6> marshalBinary() const;
  Result<void> unmarshalBinary(std::span<const uint8_t> b);  // "invalid compact peer length"
  TCPAddr addr() const;
};

// One address per 6 bytes, in order; "invalid peer list length" for other lengths.
Result<std::vector<TCPAddr>> decodePeersCompact(std::string_view b);

class Tracker {
 public:
  virtual ~Tracker() = default;
  // Runs on the awaiting coroutine's executor, which must be a strand.
  virtual Awaitable<Result<AnnounceResponse>> announce(Context ctx, AnnounceRequest req) = 0;
  // The announce address exactly as given.
  virtual std::string url() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// The trackers of one announce-list tier standing for one tracker: it stays with a
// tracker while it answers and moves on to the next one when it fails.
class TrackerTier : public Tracker {
 public:
  std::vector<TrackerPtr> trackers;

  Awaitable<Result<AnnounceResponse>> announce(Context ctx, AnnounceRequest req) override;
  std::string url() const override;
  int32_t position() const { return index_.load(); }

 private:
  friend std::shared_ptr<TrackerTier> makeTrackerTier(std::vector<TrackerPtr> trackers, Random& random);
  std::atomic<int32_t> index_{0};
};

// Shuffles the trackers into a random order (drawn from random) and gives a tier at the first
// of them.
std::shared_ptr<TrackerTier> makeTrackerTier(std::vector<TrackerPtr> trackers, Random& random = *processRandom());

}  // namespace kelvo::detail
