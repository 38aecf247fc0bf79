// The acquisitions switch: one setting ("acquisitions") holding the administrator's choice and
// acceptance of the terms, mirrored in an atomic of the App read on hot paths, and the gate
// that hides the acquisition routes while acquisitions are off.
//
// Threads: acqOn and acqRefused from any thread, without a lock; acqStart once at start;
// setAcq from request handlers, one change at a time (the switch's own mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "http/mux.h"

namespace brindel::http {
class Request;
}

namespace brindel::server {

class App;
struct User;

// The setting "acquisitions" (`terms`, `accepted_at`, `accepted_by` left out when empty).
struct AcqSwitch {
  bool on = false;
  int64_t terms = 0;       // the version of the terms accepted; 0: none
  int64_t acceptedAt = 0;  // Unix seconds
  std::string acceptedBy;  // the accepting administrator's user name
};
void to_json(base::Json& j, const AcqSwitch& s);
void from_json(const base::Json& j, AcqSwitch& s);

// Whether acquisitions are on (false until acqStart read the setting).
bool acqOn(App& app);

// The start's step "acquisitions switch": reads the setting into acqOn; a missing or
// undecodable one is made (on when any indexer or torrent exists) and saved.
void acqStart(App& app);

// Whether the gate refuses the request: acquisitions off and its path (as decoded, or as the
// route table would clean it) one of the acquisition prefixes or under one, except the
// collections tab of the films list.
bool acqRefused(App& app, const http::Request& r);

// Turns acquisitions on or off for the user: 400 "Accept the terms first." to turn them on
// while no terms are accepted and `accept` is false. Turning off pauses the torrents in a
// counted task; turning on starts an acquisition pass. The saved record.
base::Result<AcqSwitch> setAcq(App& app, const User& user, bool on, bool accept);

// PUT /api/admin/acquisitions.
void apiAcqSwitch(App& app, http::Mux& mux);

}  // namespace brindel::server
