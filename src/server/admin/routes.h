// The administration room's route registrars that the route table calls.
#pragma once

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// GET /api/admin/checks: the last outcome of each outside service's check.
void apiChecks(App& app, http::Mux& mux);
// The Profiling page's routes: the switch, the profile in memory, its reset and the client
// reports.
void apiProfiling(App& app, http::Mux& mux);
// The playback traces: POST /api/profile/trace (a signed-in user's upload), and the
// administrator's list, download and deletions under /api/admin/profile/traces.
void apiTraces(App& app, http::Mux& mux);
// GET /api/admin/report: the diagnostic report as a zip archive.
void apiReport(App& app, http::Mux& mux);
// GET /api/admin/profile/days: the route statistics of the last days.
void apiProfDays(App& app, http::Mux& mux);
// GET /api/admin/activity/counts (the badges), GET /api/admin/dashboard, then the media
// detail (GET /api/admin/media/{id}) and the search by path (GET /api/admin/media).
void apiDashboard(App& app, http::Mux& mux);
// The Status page: GET /api/admin/status (now) and GET /api/admin/status/history.
void apiStatus(App& app, http::Mux& mux);
// The usage reports: GET and PUT /api/admin/usage (the switch), POST /api/usage (the web
// client's interface events, always 204).
void apiUsage(App& app, http::Mux& mux);
// The Maintenance page's routes: the page's answer, the ids of a selection and the repairs on
// a selection, then the database backups (listing, settings, a backup now, the download of a copy).
void apiMaintenance(App& app, http::Mux& mux);

}  // namespace brindel::server
