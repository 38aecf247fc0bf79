// The peers announced per info hash: a least-recently-used map of at most maxInfoHashes info
// hashes, each with at most maxInfoHashPeers compact contacts kept in order of arrival, and
// the info hashes this process announces with their ports. Belongs to the node's loop.
#pragma once

#include <array>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dht/krpc.h"

namespace dht {

// The contacts of one info hash: alive or dead, walked newest first. A set holds at most a
// few hundred contacts, so they sit in one vector in order of arrival (oldest first), each in
// a fixed 20-byte entry, and look-ups walk it: 2048 full sets stay near 10 MiB.
class PeerContactsSet {
 public:
  // False when the contact is not a compact peer (6 or 18 bytes) or already there and
  // alive; a dead one comes back to life as the newest.
  bool put(const std::string& contact);
  // Up to 8 contacts: the alive ones newest first, then dead ones newest first.
  std::vector<std::string> next() const;
  // With a contact: removes it (empty when absent). Empty: the newest dead contact, else the
  // newest contact.
  std::string drop(const std::string& contact);
  std::string dropDead();
  // Marks an alive contact dead; false when it is not there alive.
  bool kill(const std::string& contact);
  bool contains(const std::string& contact) const { return find(contact) != entries_.size(); }
  size_t size() const { return entries_.size(); }
  size_t alive() const { return alive_; }

 private:
  struct Entry {
    std::array<char, 18> bytes;
    uint8_t len;
    bool alive;
    std::string contact() const { return std::string(bytes.data(), len); }
    bool is(const std::string& c) const { return c.size() == len && std::equal(c.begin(), c.end(), bytes.begin()); }
  };
  size_t find(const std::string& contact) const;  // entries_.size() when absent
  std::string removeAt(size_t i);
  std::vector<Entry> entries_;  // oldest first
  size_t alive_ = 0;
};

class PeerStore {
 public:
  PeerStore(size_t maxInfoHashes, size_t maxInfoHashPeers)
      : maxInfoHashes_(maxInfoHashes ? maxInfoHashes : 1), maxInfoHashPeers_(maxInfoHashPeers) {}

  // The set of an info hash, made the most recently used; none when unknown.
  PeerContactsSet* get(const InfoHash& ih);
  size_t alive(const InfoHash& ih);
  std::vector<std::string> peerContacts(const InfoHash& ih);
  bool addContact(const InfoHash& ih, const std::string& contact);
  // Marks the contact dead in the sets of local active downloads only.
  void killContact(const std::string& contact);

  void addLocalDownload(const InfoHash& ih, int port) { localActiveDownloads[ih] = port; }
  void removeLocalDownload(const InfoHash& ih) { localActiveDownloads.erase(ih); }
  // The announced port; 0 when not announced.
  int localPort(const InfoHash& ih) const;
  size_t infoHashes() const { return lru_.size(); }

  std::map<InfoHash, int> localActiveDownloads;

 private:
  using Lru = std::list<std::pair<InfoHash, PeerContactsSet>>;  // most recent first
  Lru lru_;
  std::unordered_map<InfoHash, Lru::iterator> index_;
  size_t maxInfoHashes_;
  size_t maxInfoHashPeers_;
};

}  // namespace dht
