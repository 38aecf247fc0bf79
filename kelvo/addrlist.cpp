/*
 * Holds candidate peer addresses in two indexes that must stay in step: peerByTime_ owns the
 * entries, oldest first after a push, and peerByPriority_ points to them by key. pushAt filters,
 * replaces duplicates and evicts the oldest entries above the maximum; pop takes the entry with
 * the highest key. Each entry's index is its slot in peerByTime_, which lets pop and a replacement
 * reach it directly.
 */
#include "kelvo/addrlist.h"

#include <algorithm>

#include "kelvo/peerpriority.h"

namespace kelvo::detail {

namespace {
bool isLoopback(const IP& ip) {
  if (auto v4 = ip.to4()) return v4->bytes()[0] == 127;
  auto b = ip.bytes();
  return b.size() == 16 && std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}
// If either address has an IPv4 form, both must have one and these are compared, so the same IPv4
// address matches whichever way it is held.
bool sameIP(const IP& a, const IP& b) {
  auto a4 = a.to4(), b4 = b.to4();
  if (a4 || b4) return a4 && b4 && *a4 == *b4;
  return a == b;
}
}  // namespace

AddrList::AddrList(int maxItems, uint16_t listenPort, const IP* clientIP, const Blocklist* blocklist,
                   const ExternalIPs* externalIPs, std::shared_ptr<Logger> log)
    : maxItems_(maxItems),
      listenPort_(listenPort),
      clientIP_(clientIP),
      blocklist_(blocklist),
      externalIPs_(externalIPs),
      log_(log ? std::move(log) : makeLogger("addrlist")) {}

bool AddrList::skipped(const TCPAddr& a) const {
  if (a.port == 0) return true;
  // Loopback is refused only on the own listening port; another port may be another peer on this
  // machine.
  if (isLoopback(a.ip) && a.port == listenPort_) return true;
  if (clientIP_ && !clientIP_->empty() && sameIP(a.ip, *clientIP_) && !isLoopback(a.ip)) return true;
  if (externalIPs_ && externalIPs_->has(a.ip)) return true;
  if (blocklist_ && blocklist_->blocked(a.ip.bytes())) return true;
  return false;
}

// IPv4 is written in its mapped form, ten zero bytes, two 0xff and the four address bytes, so both
// forms of one address give the same key.
AddrList::Key AddrList::keyOf(const PeerAddr& p) {
  std::array<uint8_t, 16> b{};
  auto v4 = p.addr.ip.to4();
  auto bytes = (v4 ? *v4 : p.addr.ip).bytes();
  if (bytes.size() == 4) {
    b[10] = b[11] = 0xff;
    std::copy(bytes.begin(), bytes.end(), b.begin() + 12);
  } else {
    std::copy(bytes.begin(), bytes.end(), b.begin());
  }
  return {p.priority, b, p.addr.port};
}

void AddrList::count(AddrSource s, int delta) {
  int& n = countBySource_[s];
  n += delta;
  if (n == 0) countBySource_.erase(s);
}

int AddrList::lenSource(AddrSource s) const {
  auto it = countBySource_.find(s);
  return it == countBySource_.end() ? 0 : it->second;
}

void AddrList::compact() {
  std::erase_if(peerByTime_, [](const std::unique_ptr<PeerAddr>& p) { return !p; });
  for (size_t i = 0; i < peerByTime_.size(); ++i) peerByTime_[i]->index = i;
}

void AddrList::pushAt(const std::vector<TCPAddr>& addrs, AddrSource source, Clock::time_point now) {
  TCPAddr ours{clientIP_ && !clientIP_->empty() ? *clientIP_ : *IP::parse("::ffff:0.0.0.0"), listenPort_};
  int added = 0;
  for (auto& a : addrs) {
    if (skipped(a)) continue;
    auto p = std::make_unique<PeerAddr>(PeerAddr{a, now, source, peerPriority(a, ours), 0});
    auto key = keyOf(*p);
    auto it = peerByPriority_.find(key);
    if (it != peerByPriority_.end()) {
      // The same address again: the new entry takes the old one's slot.
      PeerAddr* old = it->second;
      // Must come before the slot is reassigned, which destroys the old entry. The new one is
      // counted after the loop: an address given twice in one push subtracts 1 here and adds 2
      // there, a net 1.
      count(old->source, -1);
      p->index = old->index;
      it->second = p.get();
      peerByTime_[p->index] = std::move(p);
    } else {
      p->index = peerByTime_.size();
      peerByPriority_.emplace(key, p.get());
      peerByTime_.push_back(std::move(p));
    }
    ++added;
  }
  // Slots emptied by pop must go before the sort, whose comparison dereferences each entry.
  compact();
  std::stable_sort(peerByTime_.begin(), peerByTime_.end(),
                   [](const auto& x, const auto& y) { return x->timestamp < y->timestamp; });
  for (size_t i = 0; i < peerByTime_.size(); ++i) peerByTime_[i]->index = i;
  if (added) count(source, added);

  if (int(peerByPriority_.size()) > maxItems_) {
    // With a maximum of 100 and 103 entries, the three oldest go, whatever their priority.
    size_t excess = peerByPriority_.size() - size_t(maxItems_);
    for (size_t i = 0; i < excess && i < peerByTime_.size(); ++i) {
      auto& p = peerByTime_[i];
      peerByPriority_.erase(keyOf(*p));
      count(p->source, -1);
      p.reset();
    }
    compact();
  }
  if (peerByTime_.size() != peerByPriority_.size()) {
    log_->errorf("address list out of step: {} by time, {} by priority", peerByTime_.size(), peerByPriority_.size());
  }
}

std::optional<std::pair<TCPAddr, AddrSource>> AddrList::pop() {
  if (peerByPriority_.empty()) return std::nullopt;
  auto it = std::prev(peerByPriority_.end());
  PeerAddr* p = it->second;
  peerByPriority_.erase(it);
  std::pair<TCPAddr, AddrSource> out{p->addr, p->source};
  // The entry is still needed here; the reset below destroys it, which is why the address was
  // copied first.
  count(p->source, -1);
  peerByTime_[p->index].reset();  // an empty slot until the next push
  return out;
}

void AddrList::reset() {
  peerByTime_.clear();
  peerByPriority_.clear();
  countBySource_.clear();
}

}  // namespace kelvo::detail
