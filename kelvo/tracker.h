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

namespace kelvo::tracker {

// What a tracker is told about one torrent.
struct Torrent {
  int64_t BytesUploaded = 0;
  int64_t BytesDownloaded = 0;
  int64_t BytesLeft = 0;
  std::array<uint8_t, 20> InfoHash{};
  std::array<uint8_t, 20> PeerID{};
  int Port = 0;
};

enum class Event : int32_t { None = 0, Completed = 1, Started = 2, Stopped = 3 };
// "empty", "completed", "started", "stopped".
std::string_view String(Event e);

struct AnnounceRequest {
  tracker::Torrent Torrent;
  tracker::Event Event = tracker::Event::None;
  int NumWant = 0;
};

struct AnnounceResponse {
  std::chrono::seconds Interval{0};
  std::chrono::seconds MinInterval{0};
  int32_t Leechers = 0;
  int32_t Seeders = 0;
  std::string WarningMessage;
  std::vector<netx::TCPAddr> Peers;
};

// The failure a tracker reports itself; its text is the reason alone.
class TrackerError : public ErrorBase {
 public:
  TrackerError(std::string reason, std::chrono::seconds retryIn) : FailureReason(std::move(reason)), RetryIn(retryIn) {}
  std::string text() const override { return FailureReason; }
  std::string_view typeName() const override { return "*tracker.Error"; }
  std::string FailureReason;
  std::chrono::seconds RetryIn{0};
};
Error newTrackerError(std::string reason, std::chrono::seconds retryIn);
// "retry in" as whole minutes; 0 when absent or not a whole number.
std::chrono::seconds parseRetryIn(std::string_view minutes);

// A peer's 6-byte form: IPv4 address then port, both big-endian.
struct CompactPeer {
  std::array<uint8_t, 4> IP{};
  uint16_t Port = 0;

  static CompactPeer fromAddr(const netx::TCPAddr& a);  // the IPv4 form of the address
  std::array<uint8_t, 6> MarshalBinary() const;
  Result<void> UnmarshalBinary(std::span<const uint8_t> b);  // "invalid compact peer length"
  netx::TCPAddr Addr() const;
};

// One address per 6 bytes, in order; "invalid peer list length" for other lengths.
Result<std::vector<netx::TCPAddr>> DecodePeersCompact(std::string_view b);
const Error& errInvalidPeerListLength();
// "cannot decode response", shared by both trackers.
const Error& errDecode();

class Tracker {
 public:
  virtual ~Tracker() = default;
  // Runs on the awaiting coroutine's executor, which must be a strand.
  virtual Awaitable<Result<AnnounceResponse>> Announce(Context ctx, AnnounceRequest req) = 0;
  // The announce address exactly as given.
  virtual std::string URL() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// The trackers of one announce-list tier standing for one tracker: it stays with a
// tracker while it answers and moves on to the next one when it fails.
class Tier : public Tracker {
 public:
  std::vector<TrackerPtr> Trackers;

  Awaitable<Result<AnnounceResponse>> Announce(Context ctx, AnnounceRequest req) override;
  std::string URL() const override;
  int32_t position() const { return index_.load(); }

 private:
  friend std::shared_ptr<Tier> NewTier(std::vector<TrackerPtr> trackers);
  std::atomic<int32_t> index_{0};
};

// Shuffles the trackers into a random order and gives a tier at the first of them.
std::shared_ptr<Tier> NewTier(std::vector<TrackerPtr> trackers);

}  // namespace kelvo::tracker
