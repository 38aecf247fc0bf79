// A media's delivery: "encoded" (the pipeline makes renditions into the stores) or
// "direct" (the file is served as it is and converted on the fly where a player needs it).
// Administrators switch chosen media, or every media of a source folder, and the
// Maintenance page lists the files played as they are that the server cannot convert.
//
// A batch is switched in one write transaction that reads the media, runs each media's busy
// test and writes the switches, so no job is claimed between a test and its switch; a switch
// is refused while a "normalize" or "direct" job of the media runs, and the queued jobs of
// the delivery left are cancelled in the same transaction. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "db/db.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct MaintItem;

// One media that was not switched: JSON {"media_id", "reason"}.
struct DeliverySkip {
  int64_t mediaID = 0;
  std::string reason;
  bool operator==(const DeliverySkip&) const = default;
};
void to_json(base::Json& j, const DeliverySkip& s);

struct DeliveryOutcome {
  int64_t changed = 0;
  std::vector<DeliverySkip> skipped;
  std::optional<base::Error> err;  // a failed write: nothing was changed
};

// Switches the media (each id once, in first order) to the delivery ("encoded" or "direct";
// else the 400 "delivery: encoded or direct" and nothing else). Unknown media and media
// already in that delivery are passed over silently. Afterwards, when any changed, the memo
// "transcode facts" is forgotten and the media change hook told of the changed ids.
DeliveryOutcome setDelivery(App& app, const std::vector<int64_t>& ids, std::string_view delivery);

// Inside the caller's transaction: busy when a "normalize" or "direct" job of the media
// runs; else the media's queued jobs of the kind are cancelled.
base::Result<bool> switchDelivery(db::Dbtx& tx, int64_t media, std::string_view cancelKind);

// What is known of a file played as it is without its probe.
struct LiveFacts {
  std::string relPath;
  std::string codec;   // the source codec name
  std::string chroma;  // "420", "422" or "444"
  int bits = 8;
  int h = 0;
};
// The facts of every media delivered as it is, from media_direct; rows that do not read or
// decode are left out.
std::map<int64_t, LiveFacts> directFacts(App& app);

// The media played as they are that cannot be converted on the fly: reasons and relative
// paths by media id, computed at most once a minute (memo "transcode facts").
struct TranscodeFacts {
  std::map<int64_t, std::string> reasons;
  std::map<int64_t, std::string> paths;
};
TranscodeFacts untranscodable(App& app);

// The Maintenance items of those files, with the number of distinct devices that met the
// wall ("no_live" incidents), sorted by relative path.
std::vector<MaintItem> transcodingUnavailable(App& app);

// POST /api/admin/delivery and POST /api/admin/sources/{id}/apply-delivery.
void apiDelivery(App& app, http::Mux& mux);

}  // namespace brindel::server
