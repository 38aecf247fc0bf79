/*
 * Answers the administrator's journal requests: reading a page, downloading, and reading or
 * changing the settings. The four routes pass requireUser and then requireAdmin before their
 * handler runs. Page and download share the query parameters through paramsOf and answer 503 while
 * app.journal is null; the settings routes work on the stored setting "journal" and do not test
 * for the journal itself. A PUT stores, applies, then answers from what was stored.
 */
#include "server/journal_api.h"

#include "console/console.h"
#include "db/migrate.h"
#include "http/api.h"
#include "http/mux.h"
#include "journal/journal.h"
#include "server/app.h"
#include "server/http.h"

namespace brindel::server {

namespace {

// The returned function keeps a reference to the request, so it must not outlive it; a parameter
// that is absent reads as "".
journal::Params paramsOf(const http::Request& r) {
  return [&r](std::string_view name) { return r.query(name).value_or(""); };
}

// The download writes through the connection's writer.
class Answer final : public journal::DownloadAnswer {
 public:
  explicit Answer(http::ResponseWriter& w) : w_(w) {}
  void setHeader(std::string_view name, std::string_view value) override { w_.header().set(name, value); }
  base::Result<void> write(std::string_view data) override { return w_.write(data); }

 private:
  http::ResponseWriter& w_;
};

base::Json settingsJSON(App& app) {
  int64_t maxMB = 100;
  bool debug = false;
  base::Json j;
  // Each value is taken only when its JSON type fits, so a missing or misshapen setting leaves the
  // default standing.
  if (app.DB && db::GetSetting(*app.DB, "journal", j) && j.is_object()) {
    if (j.contains("max_mb") && j["max_mb"].is_number_integer()) maxMB = j["max_mb"].get<int64_t>();
    if (j.contains("debug") && j["debug"].is_boolean()) debug = j["debug"].get<bool>();
  }
  if (maxMB < 2) maxMB = 100;
  return base::Json{{"max_mb", maxMB}, {"debug", debug}};
}

}  // namespace

void apiJournal(App& app, http::Mux& mux) {
  mux.route("GET /api/admin/journal", requireUser(requireAdmin(http::handler([&app](http::Request& r) -> base::Result<base::Json> {
              if (!app.journal) return base::fail(http::errStatus(503, "the journal could not be opened"));
              return app.journal->Page(journal::QueryFrom(paramsOf(r)));
            }))));
  mux.route("GET /api/admin/journal/download",
            requireUser(requireAdmin([&app](http::ResponseWriter& w, http::Request& r) {
              if (!app.journal) return http::writeText(w, 503, "the journal could not be opened");
              Answer a(w);
              auto done = app.journal->ServeDownload(a, paramsOf(r), "brindel");
              // Once headers are out the status can no longer change, so a failure midway just
              // ends the body.
              if (!done && !w.wroteHeader()) http::writeErr(w, done.error());
            })));
  mux.route("GET /api/admin/journal/settings", requireUser(requireAdmin(http::handler(
                                                    [&app](http::Request&) -> base::Result<base::Json> { return settingsJSON(app); }))));
  mux.route("PUT /api/admin/journal/settings", requireUser(requireAdmin(http::handler([&app](http::Request& r) -> base::Result<base::Json> {
              auto body = http::readJSON(r);
              if (!body) return base::fail(body.error());
              int64_t maxMB = 0;
              bool debug = false;
              if (body->is_object()) {
                // A fraction is cut to a whole number, 50.7 to 50; an absent max_mb stays 0 and
                // fails the range test below, while an absent debug switches it off.
                if (body->contains("max_mb") && (*body)["max_mb"].is_number()) maxMB = (*body)["max_mb"].get<int64_t>();
                if (body->contains("debug") && (*body)["debug"].is_boolean()) debug = (*body)["debug"].get<bool>();
              }
              if (maxMB < 10 || maxMB > 10000)
                return base::fail(http::errStatus(400, "the journal's size must be between 10 and 10000 MB"));
              if (auto s = db::SetSetting(*app.DB, "journal", base::Json{{"max_mb", maxMB}, {"debug", debug}}); !s)
                return base::fail(s.error());
              applyJournalSettings(app);
              return settingsJSON(app);
            }))));
}

}  // namespace brindel::server
