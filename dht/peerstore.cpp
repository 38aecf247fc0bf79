/*
 * Keeps the compact peer contacts of each info hash within two limits, one on info hashes and one
 * on contacts per hash. PeerStore pairs a list in order of use with an index of iterators into it,
 * and the two must change together. Lookups through get move a hash to the front, and adding a new
 * hash to a full store evicts the one at the back. Within a set, contacts are unique and stay in
 * order of arrival, and alive_ must match the number of entries marked alive.
 */
#include "dht/peerstore.h"

namespace dht {

namespace {
constexpr size_t kMaxContacts = 8;
constexpr size_t kContactLen = 6;
constexpr size_t kContactLen6 = 18;
}  // namespace

size_t PeerContactsSet::find(const std::string& contact) const {
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].is(contact)) return i;
  }
  return entries_.size();
}

// i must be a valid index. The contact is copied out before the erase destroys its entry, and the
// alive count drops only if that entry was alive.
std::string PeerContactsSet::removeAt(size_t i) {
  std::string c = entries_[i].contact();
  if (entries_[i].alive) --alive_;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  return c;
}

bool PeerContactsSet::put(const std::string& contact) {
  if (contact.size() != kContactLen && contact.size() != kContactLen6) return false;
  size_t i = find(contact);
  if (i != entries_.size()) {
    if (entries_[i].alive) return false;
    // Removing and appending again, rather than flipping the flag, keeps the vector ordered oldest
    // first.
    removeAt(i);  // dead: comes back as the newest
  }
  Entry e{};
  std::copy(contact.begin(), contact.end(), e.bytes.begin());
  e.len = static_cast<uint8_t>(contact.size());
  e.alive = true;
  entries_.push_back(e);
  ++alive_;
  return true;
}

std::vector<std::string> PeerContactsSet::next() const {
  std::vector<std::string> out;
  // With 5 alive and 10 dead contacts, want is 8: the first pass takes the 5 alive ones, the
  // second the 3 newest dead ones.
  size_t want = std::min(kMaxContacts, entries_.size());
  for (size_t i = entries_.size(); i-- > 0 && out.size() < want;) {
    if (entries_[i].alive) out.push_back(entries_[i].contact());
  }
  for (size_t i = entries_.size(); i-- > 0 && out.size() < want;) {
    if (!entries_[i].alive) out.push_back(entries_[i].contact());
  }
  return out;
}

std::string PeerContactsSet::drop(const std::string& contact) {
  if (contact.empty()) {
    if (auto d = dropDead(); !d.empty()) return d;
    if (entries_.empty()) return {};
    return removeAt(entries_.size() - 1);
  }
  size_t i = find(contact);
  if (i == entries_.size()) return {};
  return removeAt(i);
}

std::string PeerContactsSet::dropDead() {
  for (size_t i = entries_.size(); i-- > 0;) {
    if (!entries_[i].alive) return removeAt(i);
  }
  return {};
}

bool PeerContactsSet::kill(const std::string& contact) {
  size_t i = find(contact);
  if (i == entries_.size() || !entries_[i].alive) return false;
  entries_[i].alive = false;
  --alive_;
  return true;
}

PeerContactsSet* PeerStore::get(const InfoHash& ih) {
  auto it = index_.find(ih);
  if (it == index_.end()) return nullptr;
  // splice relinks the list node without copying it, so the iterators held in index_ stay valid.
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
      // Makes room before put by dropping the newest dead contact, or the newest one when all are
      // alive. An empty result means the set had nothing to drop.
      if (s->drop("").empty()) return false;
    }
    return s->put(contact);
  }
  if (contact.size() != kContactLen && contact.size() != kContactLen6) return false;  // no empty set kept
  if (lru_.size() >= maxInfoHashes_) {
    // The index entry goes first, because its key is read from the list node that pop_back
    // destroys.
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(ih, PeerContactsSet{});
  index_[ih] = lru_.begin();
  return lru_.front().second.put(contact);
}

void PeerStore::killContact(const std::string& contact) {
  for (const auto& [ih, port] : localActiveDownloads) {
    // Looks in index_ directly rather than through get, so marking a contact dead does not count
    // as a use of the info hash.
    auto it = index_.find(ih);
    if (it != index_.end()) it->second->second.kill(contact);
  }
}

int PeerStore::localPort(const InfoHash& ih) const {
  auto it = localActiveDownloads.find(ih);
  return it == localActiveDownloads.end() ? 0 : it->second;
}

}  // namespace dht
