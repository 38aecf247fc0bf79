#include "dht/peerstore.h"

namespace dht {

namespace {
constexpr size_t kMaxContacts = 8;
constexpr size_t kContactLen = 6;
}  // namespace

bool PeerContactsSet::put(const std::string& contact) {
  if (contact.size() < kContactLen) return false;
  auto it = set_.find(contact);
  if (it != set_.end()) {
    if (it->second.alive) return false;
    ring_.splice(ring_.end(), ring_, it->second.pos);
    it->second.alive = true;
    ++alive_;
    return true;
  }
  ring_.push_back(contact);
  set_.emplace(contact, Entry{true, std::prev(ring_.end())});
  ++alive_;
  return true;
}

std::vector<std::string> PeerContactsSet::next() const {
  std::vector<std::string> out;
  size_t want = std::min(kMaxContacts, set_.size());
  for (auto it = ring_.rbegin(); it != ring_.rend() && out.size() < want; ++it) {
    if (set_.at(*it).alive) out.push_back(*it);
  }
  for (auto it = ring_.rbegin(); it != ring_.rend() && out.size() < want; ++it) {
    if (!set_.at(*it).alive) out.push_back(*it);
  }
  return out;
}

std::string PeerContactsSet::drop(const std::string& contact) {
  if (contact.empty()) {
    if (auto d = dropDead(); !d.empty()) return d;
    if (ring_.empty()) return {};
    return drop(std::string(ring_.back()));  // a copy: drop erases the ring's element
  }
  auto it = set_.find(contact);
  if (it == set_.end()) return {};
  if (it->second.alive) --alive_;
  ring_.erase(it->second.pos);
  set_.erase(it);
  return contact;
}

std::string PeerContactsSet::dropDead() {
  for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
    if (!set_.at(*it).alive) return drop(std::string(*it));
  }
  return {};
}

bool PeerContactsSet::kill(const std::string& contact) {
  auto it = set_.find(contact);
  if (it == set_.end() || !it->second.alive) return false;
  it->second.alive = false;
  --alive_;
  return true;
}

PeerContactsSet* PeerStore::get(const InfoHash& ih) {
  auto it = index_.find(ih);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return &it->second->second;
}

size_t PeerStore::alive(const InfoHash& ih) {
  auto* s = get(ih);
  return s ? s->alive() : 0;
}

std::vector<std::string> PeerStore::peerContacts(const InfoHash& ih) {
  auto* s = get(ih);
  return s ? s->next() : std::vector<std::string>{};
}

bool PeerStore::addContact(const InfoHash& ih, const std::string& contact) {
  if (auto* s = get(ih)) {
    if (s->size() >= maxInfoHashPeers_) {
      if (s->contains(contact)) return false;
      if (s->drop("").empty()) return false;
    }
    return s->put(contact);
  }
  if (contact.size() < kContactLen) return false;  // no empty set is kept for a refused contact
  if (lru_.size() >= maxInfoHashes_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(ih, PeerContactsSet{});
  index_[ih] = lru_.begin();
  return lru_.front().second.put(contact);
}

void PeerStore::killContact(const std::string& contact) {
  for (const auto& [ih, port] : localActiveDownloads) {
    auto it = index_.find(ih);
    if (it != index_.end()) it->second->second.kill(contact);
  }
}

int PeerStore::localPort(const InfoHash& ih) const {
  auto it = localActiveDownloads.find(ih);
  return it == localActiveDownloads.end() ? 0 : it->second;
}

}  // namespace dht
