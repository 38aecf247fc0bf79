// The node's optional state file: its id, its port and the reachable nodes, kept as JSON in
// "dht-<port>" under $HOME/.quillmoss. Used only with SaveRoutingTable on.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "kelvo/error.h"

namespace dht {

struct DhtStore {
  std::string id;
  int port = 0;
  std::map<std::string, std::string> remotes;  // address text → node id
  std::filesystem::path path;                  // the folder; empty: nothing is written
};

// The store of the port; with save off an empty record holding only the port. An unusable
// folder is an error (the node cannot be made), never the end of the process.
kelvo::Result<DhtStore> openStore(int port, bool save);
// $HOME/.quillmoss (or /var/run/quillmoss without HOME), created with mode 0750.
kelvo::Result<std::filesystem::path> mkdirStore();
// Writes the record under a temporary name in its folder, then renames it over "dht-<port>".
void saveStore(const DhtStore& s);

}  // namespace dht
