// The App's state of the subtitle room.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "meta/opensubtitles.h"
#include "server/subs/seams.h"

namespace brindel::server {

// The OpenSubtitles client of the current setting and the order of the quota's writes.
struct OsState {
  std::mutex clientMu;                           // client and clientKey
  std::shared_ptr<meta::OpenSubtitles> client;   // the one built for clientKey, or none yet
  std::string clientKey;                         // key, "\0", user name, "\0", password
  std::mutex quotaMu;                            // one merge of "opensubtitles_quota" at a time
};

struct SubsState {
  SubsSeams seams;
  OsState os;
};

}  // namespace brindel::server
