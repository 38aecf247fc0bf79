// What the process lends every server it runs: the HTTP watchdog their servers hand their
// connections to, the clock of their journals, the openings of the database and of the
// journal's file, the machine's own networks, the decoded identity keys, and the torrent
// engine's log and random source. The program's entry makes one and hands it to New through
// Config::runtime; a test makes its own, and New makes one for an App given none. Through
// it a test refuses a database open or makes the journal's writes fail.
//
// The few states that stay process-wide, and why, are listed in docs/shutdown.md.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "db/db.h"
#include "journal/journal.h"

namespace brindel::connect {
class KeyCache;
}
namespace brindel::http {
class OwnNetworks;
class Watchdog;
}
namespace kelvo {
class LogHandler;
class Random;
}

namespace brindel::server {

struct Runtime {
  // A watchdog of its own (its thread stops as the runtime goes), networks of its own, the
  // real clock, the database and the journal's file opened for real.
  Runtime();

  // Where the servers made by httpServer look at the connections of running handlers.
  std::shared_ptr<http::Watchdog> watchdog;
  // The machine's IPv6 networks that count as local, read from its interfaces at most once a
  // minute, for the servers' origin layer and every check of a client's address.
  std::shared_ptr<http::OwnNetworks> ownNetworks;
  // The identity keys decoded from their texts (the install's own signs every identity
  // answer), for its servers' proofs.
  std::shared_ptr<connect::KeyCache> keys;
  // The journal's retry of a file that would not open or write, and its download stamps.
  base::Clock* clock = &base::realClock();
  // Opens the database at path (which runs the migrations).
  std::function<base::Result<std::shared_ptr<db::DB>>(const std::string& path, const db::OpenOptions& opts)>
      openDatabase;
  // Opens the journal's current file; empty: the file itself.
  journal::FileOpener openJournalFile;
  // The torrent engine's log handler and random source, handed to the App's session; empty:
  // the session's own (its log as the console's warnings under "torrents", its draws from a
  // source of its own).
  std::shared_ptr<kelvo::LogHandler> engineLog;
  std::shared_ptr<kelvo::Random> engineRandom;
};

}  // namespace brindel::server
