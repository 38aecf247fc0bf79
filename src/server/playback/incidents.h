// Playback incidents: playbacks that could not start or stopped on an error, recorded for
// the administrator (which file, who, on which device, a cause code and a detail), kept 90
// days, listed grouped by cause and file. Texts come from players: they are mended to
// UTF-8, cut on character boundaries and stored as SQL parameters only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "http/mux.h"
#include "http/request.h"

namespace brindel::server {

class App;
struct User;

struct IncidentTitle {
  int64_t media_id = 0;  // 0 when the file is gone
  std::string title;     // mediaLabel; empty for 0
  int count = 0;
  int64_t last = 0;
  std::string detail;    // the newest incident's
  std::vector<std::string> devices;
  std::vector<std::string> users;
};

struct IncidentCause {
  std::string cause;
  int week = 0;  // incidents of the last 7 days
  int total = 0;
  int64_t last = 0;
  std::vector<IncidentTitle> titles;
};

void to_json(nlohmann::ordered_json& j, const IncidentTitle& t);
void to_json(nlohmann::ordered_json& j, const IncidentCause& c);

// The longest device and detail texts stored, in bytes.
constexpr size_t kIncidentDevice = 300;
constexpr size_t kIncidentDetail = 500;

// An administrator's preview: the query parameter preview is "1" and the user is an
// administrator account (not a profile).
bool adminPreview(const http::Request& r, const User& u);
// Records one incident, best effort; nothing for a preview. The device is the television
// paired to the request's sign-in, else the User-Agent.
void playIncident(App& app, const http::Request& r, const User& u, int64_t media, std::string_view cause,
                  std::string_view detail);
// The name of the television paired to the sign-in (its stored token hash); "" when none
// or on any error (no devices table included), without a log line.
std::string pairedDevice(App& app, std::string_view login);
// Incidents of the last 7 days, "hdr_as_is" left out; 0 on a read error.
int incidentsWeek(App& app);
// Every incident grouped by cause, then by file.
std::vector<IncidentCause> playbackIncidents(App& app);
// Deletes incidents older than 90 days, best effort.
void pruneIncidents(App& app);
// Whether the user may see the media: the App's mediaAllowed seam (PlayState) when set,
// else whether the media exists.
bool incidentMediaAllowed(App& app, const User& u, int64_t media);

// GET /api/admin/incidents and POST /api/play/{id}/incident.
void apiIncidents(App& app, http::Mux& mux);

}  // namespace brindel::server
