// A fake of the other media server the import reads (a Jellyfin server), on FakeService: it
// answers the requests the import makes — /System/Info, /Library/VirtualFolders,
// /System/Configuration, /Users, the item queries (/Items, and /Users/{id}/Items before
// version 10.9) with their filters, types, parents, ids and paging, and the users' pictures —
// from a model loaded from tests/support/fixtures/mediaserver/ or generated. Every request must
// carry the Token of `key` in its Authorization header (401 otherwise). The version decides
// which item path serves a user's queries: before 10.9 /Users/{id}/Items, else /Items with
// "userId" (the other one answers 404).
//
// Threads: the model is set before requests are made; the log and scripts are FakeService's.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "support/fakeservice.h"

namespace brindel::testsupport {

class FakeMediaServer {
 public:
  // Loads the fixture "mediaserver/library.json" when asked (else an empty server).
  explicit FakeMediaServer(bool fixture = true, base::Clock* clock = &base::realClock());
  FakeService svc;
  std::string key = "fake-jf-key";
  std::string base() const { return svc.base(); }

  // The model: libraries, configuration and users as the server answers them, items as the
  // item queries answer them (without UserData), the viewing state by user then item id,
  // box set members by box set id, pictures by user id.
  base::Json libraries, configuration, users;
  std::vector<base::Json> items;
  std::map<std::string, std::map<std::string, base::Json>> userData;
  std::map<std::string, std::vector<std::string>> members;
  std::map<std::string, std::string> pictures;
  std::string version = "10.9.0";
  std::string serverName = "Fixture";
  std::string serverID = "f1x7ure";

  // A library of `users` users (the first an administrator), `films` films in one library
  // and `perUser` played entries per user: for the bench.
  void generate(int users, int films, int perUser);
  // The requests to the item path of a user query or the library-wide one.
  std::vector<Seen> itemRequests() const;

 private:
  Answer itemsAnswer(const Seen& s, const std::string& user);
  std::map<std::string, size_t> index_;
  std::mutex mu_;
};

}  // namespace brindel::testsupport
