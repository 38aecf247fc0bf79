// The peers announced per info hash: a least-recently-used map of at most maxInfoHashes info
// hashes, each with at most maxInfoHashPeers compact contacts kept in order of arrival, and
// the info hashes this process announces with their ports. Belongs to the node's loop.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dht/krpc.h"

namespace dht {

// The contacts of one info hash: alive or dead, walked newest first.
class PeerContactsSet {
 public:
  // False when the contact is shorter than 6 bytes or already there and alive; a dead one
  // comes back to life as the newest.
  bool put(const std::string& contact);
  // Up to 8 contacts: the alive ones newest first, then dead ones newest first.
  std::vector<std::string> next() const;
  // With a contact: removes it (empty when absent). Empty: the newest dead contact, else the
  // newest contact.
  std::string drop(const std::string& contact);
  std::string dropDead();
  // Marks an alive contact dead; false when it is not there alive.
  bool kill(const std::string& contact);
  bool contains(const std::string& contact) const { return set_.contains(contact); }
  size_t size() const { return set_.size(); }
  size_t alive() const { return alive_; }

 private:
  struct Entry {
    bool alive;
    std::list<std::string>::iterator pos;  // in ring_
  };
  std::unordered_map<std::string, Entry> set_;
  std::list<std::string> ring_;  // oldest first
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
