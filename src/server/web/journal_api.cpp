/*
 * Registers the administrator's journal routes: a page of entries, a download, and reading and
 * replacing the settings. The first two turn the request's query into a lookup function for the
 * journal and answer 503 when none is open. A settings PUT goes through decoding, the range check,
 * the database and then the running journal, and any failure ends it before the next step. Both
 * settings routes answer with the settings read afresh, not with the body sent.
 */
#include "server/web/routes.h"

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/mux.h"
#include "journal/journal.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

journal::Params paramsOf(const http::Request& r) {
  // The lookup keeps a reference to the request, so it is good only during the handler's call. An
  // absent parameter reads the same as an empty one.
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
  auto s = journalSettings(app);
  return base::Json{{"max_mb", s.maxMB}, {"debug", s.debug}};
}

// The body as a zeroed JournalSettings: members missing stay zero, members of the wrong type
// are refused like any undecodable body.
base::Result<JournalSettings> decodeSettings(const base::Json& body) {
  auto bad = [](const std::string& why) { return base::fail(http::errStatus(400, "invalid request: " + why)); };
  if (!body.is_object()) return bad("the settings must be a JSON object");
  JournalSettings s{0, false};
  // A missing or null member keeps its zero. So {"debug":true} leaves max_mb at 0, which the PUT
  // route refuses as below 10, while {"max_mb":50} is accepted and turns debug off.
  if (auto it = body.find("max_mb"); it != body.end() && !it->is_null()) {
    if (!it->is_number_integer() || !base::readValue(*it, s.maxMB)) return bad("max_mb must be a whole number");
  }
  if (auto it = body.find("debug"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad("debug must be true or false");
    s.debug = it->get<bool>();
  }
  return s;
}

}  // namespace

void apiJournal(App& app, http::Mux& mux) {
  mux.route("GET /api/admin/journal", requireUser(requireAdmin(http::handler([&app](http::Request& r) -> base::Result<base::Json> {
              if (!app.journal) return base::fail(http::errStatus(503, "the journal could not be opened"));
              return app.journal->page(journal::queryFrom(paramsOf(r)));
            }))));
  mux.route("GET /api/admin/journal/download",
            requireUser(requireAdmin([&app](http::ResponseWriter& w, http::Request& r) {
              if (!app.journal) return http::writeText(w, 503, "the journal could not be opened");
              Answer a(w);
              auto done = app.journal->serveDownload(a, paramsOf(r), "brindel");
              // Once the header is out the status cannot change, so only a failure before that
              // point gets an error answer.
              if (!done && !w.wroteHeader()) http::writeErr(w, done.error());
            })));
  mux.route("GET /api/admin/journal/settings", requireUser(requireAdmin(http::handler(
                                                    [&app](http::Request&) -> base::Result<base::Json> { return settingsJSON(app); }))));
  mux.route("PUT /api/admin/journal/settings", requireUser(requireAdmin(http::handler([&app](http::Request& r) -> base::Result<base::Json> {
              auto body = http::readJSON(r);
              if (!body) return base::fail(body.error());
              auto set = decodeSettings(*body);
              if (!set) return base::fail(set.error());
              // Both ends are allowed: 10 and 10000 pass, 9 and 10001 are refused.
              if (set->maxMB < 10 || set->maxMB > 10000)
                return base::fail(http::errStatus(400, "the journal's size must be between 10 and 10000 MB"));
              // Saved before it is applied, so a failed save returns with the running journal
              // untouched.
              if (auto s = db::setSetting(*app.db, "journal", base::Json{{"max_mb", set->maxMB}, {"debug", set->debug}}); !s)
                return base::fail(s.error());
              applyJournalSettings(app);
              return settingsJSON(app);
            }))));
}

}  // namespace brindel::server
