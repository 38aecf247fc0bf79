/*
 * Tells one peer which addresses came and went, and remembers the torrent's latest peers.
 * PEX::add() and drop() pass addresses over channels to run(), the only user of pexList_ once
 * started, so the list needs no lock. On each tick run() flushes the list into one extension
 * message.
 */
#include "kelvo/pex.h"

#include "kelvo/alarm.h"
#include "kelvo/peerconn.h"

namespace kelvo::detail {

namespace {
std::optional<std::array<uint8_t, 6>> keyOf(const TCPAddr& a) {
  // The 6-byte key has room for an IPv4 address and a port only.
  if (!a.ip.to4()) return std::nullopt;
  return CompactPeer::fromAddr(a).marshalBinary();
}
}  // namespace

PEXList PEXList::withRecentlySeen(const std::vector<CompactPeer>& peers) {
  PEXList l;
  for (auto& p : peers) l.dropped_.insert(p.marshalBinary());
  return l;
}

void PEXList::add(const TCPAddr& a) {
  auto k = keyOf(a);
  if (!k) return;
  // An address sits in at most one of the two sets, so the latest event wins.
  added_.insert(*k);
  dropped_.erase(*k);
}

void PEXList::drop(const TCPAddr& a) {
  auto k = keyOf(a);
  if (!k) return;
  dropped_.insert(*k);
  added_.erase(*k);
}

std::pair<std::string, std::string> PEXList::flush() {
  size_t limit = flushed_ ? kPEXMaxPerFlush : SIZE_MAX;
  flushed_ = true;
  auto take = [limit](std::set<Key>& from) {
    std::string out;
    // Taken in key order, not by age; with 120 waiting, later flushes send 50, 50 and 20.
    for (size_t n = 0; n < limit && !from.empty(); ++n) {
      auto it = from.begin();
      out.append(it->begin(), it->end());
      from.erase(it);
    }
    return out;
  };
  auto added = take(added_);
  auto dropped = take(dropped_);
  return {std::move(added), std::move(dropped)};
}

void RecentlySeen::add(const TCPAddr& a) {
  auto k = keyOf(a);
  if (!k) return;
  for (size_t i = 0; i < length_; ++i) {
    // A repeat does not renew the peer's place.
    if (peers_[i] == *k) return;
  }
  if (length_ < kPEXRecentlySeen) {
    peers_[length_++] = *k;
  } else {
    peers_[offset_] = *k;
  }
  // While the ring fills, offset_ keeps step with length_; once 25 are held it points at the
  // oldest entry.
  offset_ = (offset_ + 1) % kPEXRecentlySeen;
}

std::vector<CompactPeer> RecentlySeen::peers() const {
  std::vector<CompactPeer> out(length_);
  for (size_t i = 0; i < length_; ++i) (void)out[i].unmarshalBinary(peers_[i]);
  return out;
}

Awaitable<void> PEX::pexFlushPeers() {
  auto [added, dropped] = pexList_.flush();
  // Nothing changed, so no message is sent.
  if (added.empty() && dropped.empty()) co_return;
  ExtensionMessage m;
  m.extendedMessageID = extID_;
  m.payload = ExtensionPEXMessage{std::move(added), std::move(dropped)};
  co_await conn_.sendMessage(std::move(m));
}

Awaitable<void> PEX::run() {
  co_await pexFlushPeers();
  const Executor own = co_await asio::this_coro::executor;
  Alarm tick(own);
  auto next = std::chrono::steady_clock::now() + interval_;
  Signal* armedTick = &tick.at(next);
  for (;;) {
    Select sel;
    std::optional<TCPAddr> dropped, added;
    sel.signal(closing_);
    sel.signal(*armedTick);
    sel.recv(pexDropPeer_, &dropped);
    sel.recv(pexAddPeer_, &added);
    size_t i = co_await sel.wait();
    if (i == 0) break;
    if (i == 1) {
      next += interval_;
      armedTick = &tick.at(next);
      co_await pexFlushPeers();
    } else if (i == 2 && dropped) {
      pexList_.drop(*dropped);
    } else if (i == 3 && added) {
      pexList_.add(*added);
    }
  }
  ended_.fire();
}

Awaitable<void> PEX::close() {
  closing_.fire();
  // Only the end of run() fires this, so close() waits forever if run() was never started.
  co_await ended_.wait();
}

}  // namespace kelvo::detail
