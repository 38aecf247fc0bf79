// Inside the accounts room: television pairing. A device asks for a code (POST
// /api/pair/start), someone signed in confirms it (POST /api/pair/confirm), and the device's
// next status question receives a session of its own (pairDeliver). Rows of devices move
// pending → confirmed → paired, each move one conditional update (pairMove), so that two
// confirmations or two status questions at once have one winner. See docs/pairing.md.
//
// Threads: any request task; the hourly sweep for dropPairings and dropDevices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "http/mux.h"
#include "http/server.h"

namespace brindel::server {

class App;

// A pairing code lives 600 s while pending and again 600 s once confirmed; a paired device
// 90 days after its delivery.
constexpr int64_t kPairSeconds = 600;
constexpr int64_t kPairedSeconds = 7776000;

// The 32 letters of a pairing code: no I, O, 0 or 1.
constexpr std::string_view kPairLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A new code: six letters of kPairLetters from the secure random source, "XXX-XXX".
std::string pairCode();

// The text typed for a code as the stored codes are written: trimmed, upper-cased, and with
// "-" after the third character when it is six characters long.
std::string typedCode(std::string_view typed);

// Moves the device from the state `from` to `to`, with the further assignments (SQL of ours,
// never outside text, e.g. "code = NULL, user_id = ?") and their values, in one update that
// changes the row only while it is still in `from`. True when exactly one row moved. Works on
// the database or inside a transaction.
base::Result<bool> pairMoveArgs(db::Execer& w, int64_t device, std::string_view from, std::string_view to,
                                std::string_view further, db::Args values);
template <class... A>
base::Result<bool> pairMove(db::Execer& w, int64_t device, std::string_view from, std::string_view to,
                            std::string_view further, const A&... values) {
  const db::Value v[] = {db::Value(values)..., db::Value()};
  return pairMoveArgs(w, device, from, to, further, db::Args(v, sizeof...(A)));
}

// A pending pairing found by its code.
struct PairAsk {
  int64_t id = 0;
  int64_t askedAt = 0;  // when the code was asked (Unix seconds)
  std::string name;     // the device's name
  std::string ip;       // the client address it asked from
};

// Reads the body's `code` and finds the pending, unexpired device of that code, counting the
// attempt under "confirm:" + client address (15 per 15 minutes, 429 "too many attempts");
// an attempt that finds the device is given back. 404 with the text shown on the page when
// none is found.
base::Result<PairAsk> pendingPair(App& app, http::Request& r);

// The delivery of a confirmed device's session: 403 "this account is suspended" (the row
// stays confirmed); else in one transaction the move to paired (the stored secret replaced by
// the hash of a value thrown away, 90 days) and the device's session, 410 "token already
// delivered" when a parallel question moved it first; then the sign-in record "device". The
// session token, in clear.
base::Result<std::string> pairDeliver(App& app, const http::Request& r, int64_t device, int64_t account);

// The hourly housekeeping: devices still pending or confirmed past their expiry, and paired
// devices that no session names any more.
void dropPairings(App& app, int64_t now);
void dropDevices(App& app);

// POST /api/pair/start, GET /api/pair/status, POST /api/pair/check, POST /api/pair/confirm,
// GET /api/me/devices and DELETE /api/me/devices/{id}.
void pairingRoutes(App& app, http::Mux& mux);

}  // namespace brindel::server
