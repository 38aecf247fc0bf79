// The connection routes through the real server, with the fake media server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "journal/journal.h"
#include "logcapture.h"
#include "server/import/detail/import.h"
#include "support/fakemediaserver.h"
#include "support/library_e2e.h"

namespace {

using namespace brindel;
using base::Json;

// Runs the routes over HTTP as an administrator and gathers the bodies that put and get receive,
// so that a test can search them for secrets at its end.
class ImportRoutes : public brindel::testing::LibraryE2E {
 protected:
  // A body that is not JSON comes back as null, so the caller's comparison fails instead of the
  // parse throwing.
  Json put(const std::string& body, int want) {
    auto r = admin("PUT", "/api/admin/jellyfin", body);
    answers += r.body;
    EXPECT_EQ(r.status, want) << body << " → " << r.body;
    return base::parseJSON(r.body).value_or(Json());
  }
  Json get() {
    auto r = admin("GET", "/api/admin/jellyfin");
    answers += r.body;
    EXPECT_EQ(r.status, 200);
    return base::parseJSON(r.body).value_or(Json());
  }
  // The stored result of the last connection check. It is null when the checks setting or its
  // jellyfin entry is absent.
  Json check() { return base::parseJSON(db::settingJSON(*app_->db, "checks").value_or("{}")).value()["jellyfin"]; }

  // gtest builds a new fixture object for each test, so the log, the key and the answers start
  // fresh.
  testsupport::FakeMediaServer jf;
  std::string answers;
};

TEST_F(ImportRoutes, ConnectingStoresTheServerAndNeverShowsTheKey) {
  libtest::LogCapture log;
  const std::string hp = jf.base().substr(7);
  jf.key = "k-7f3e-secret";

  // A refused key and an unreachable server: the check fails, nothing is stored.
  Json refused = put(Json{{"url", hp}, {"key", "wrong-9c1d-secret"}}.dump(), 400);
  EXPECT_EQ(refused["error"], "check_refused:Jellyfin");
  EXPECT_FALSE(db::settingJSON(*app_->db, "jellyfin"));
  EXPECT_EQ(check()["ok"], false);
  // The key is the right one here, so the address alone causes the failure.
  Json unreachable = put(Json{{"url", "127.0.0.1:9"}, {"key", jf.key}}.dump(), 400);
  EXPECT_EQ(unreachable["error"], "check_unreachable:Jellyfin");

  // The trailing slash and the spaces around the key must be gone from what is stored, or the next
  // comparisons fail.
  Json ok = put(Json{{"url", hp + "/"}, {"key", " " + jf.key + " "}}.dump(), 200);
  // The whole object is compared, so an additional field, such as the key itself, would fail the
  // test too.
  EXPECT_EQ(ok, (Json{{"url", jf.base()}, {"has_key", true}, {"server", "Fixture"}, {"version", "10.9.0"}}));
  EXPECT_EQ(get(), ok);
  EXPECT_EQ(check()["ok"], true);
  const server::JfSettings s = server::jfStored(*app_);
  EXPECT_EQ(s.key, jf.key);
  EXPECT_EQ(s.id, "f1x7ure");

  // Only the address: the stored key serves.
  jf.svc.clearLog();
  EXPECT_EQ(put(Json{{"url", hp}, {"key", nullptr}}.dump(), 200), ok);
  // Saving only an address still runs the check once, now with the stored key.
  EXPECT_EQ(jf.svc.count("/System/Info"), 1u);

  // Both the accepted key and the refused one are searched for, in the answers, the log, the
  // stored checks and the journal. A refused key is no less a secret.
  for (const std::string& secret : {jf.key, std::string("wrong-9c1d-secret")}) {
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(log.with(secret).empty()) << secret;
    EXPECT_EQ(db::settingJSON(*app_->db, "checks").value_or("").find(secret), std::string::npos);
    std::string journal;
    // An App without a journal leaves the text empty, and the search then finds nothing.
    if (app_->journal)
      for (const auto& f : app_->journal->files()) {
        std::ifstream in(f, std::ios::binary);
        journal.append(std::istreambuf_iterator<char>(in), {});
      }
    EXPECT_EQ(journal.find(secret), std::string::npos);
  }
}

TEST_F(ImportRoutes, BadAddressesAndMissingKeysAreRefused) {
  Json ftp = put(R"({"url":"ftp://x","key":"k"})", 400);
  EXPECT_EQ(ftp["error"], "check_failed:Jellyfin:invalid Jellyfin address");
  // The address is judged before any connection is tried, so the fake sees no request.
  EXPECT_EQ(jf.svc.log().size(), 0u);
  // A key of spaces is empty once trimmed. With no stored key to fall back on, it ends in the same
  // error as an absent one.
  Json spaces = put(Json{{"url", jf.base()}, {"key", "   "}}.dump(), 400);
  EXPECT_EQ(spaces["error"], "an API key is needed: create one in Jellyfin's Dashboard, under API Keys");
  Json absent = put(Json{{"url", jf.base()}}.dump(), 400);
  EXPECT_EQ(absent["error"], spaces["error"]);
  EXPECT_EQ(put(R"({"url":5})", 400)["error"], "invalid request: url must be a string");
  EXPECT_EQ(jf.svc.log().size(), 0u);
  // None of the refused attempts left a part of itself behind, not even the valid address.
  EXPECT_EQ(get(), (Json{{"url", ""}, {"has_key", false}}));
}

TEST_F(ImportRoutes, ForgettingKeepsTheLastReportAndTheOfferSwitchIsStored) {
  // Both values are set before connecting, to show that saving a connection keeps them.
  ASSERT_TRUE(server::jfUpdate(*app_, [](server::JfSettings& s) {
    s.last = Json{{"users", 2}};
    s.pending = server::JfPending{.ui = "en"};
  }));
  put(Json{{"url", jf.base()}, {"key", jf.key}}.dump(), 200);
  Json st = get();
  EXPECT_EQ(st["last"], (Json{{"users", 2}}));
  // The answer says only that something is pending, as true, and not what it holds.
  EXPECT_EQ(st["pending"], true);
  // Fills the cache, so that the failing read after the DELETE shows that a cached model does not
  // outlive its connection.
  ASSERT_TRUE(server::jfRead({}, *app_, false));

  auto del = admin("DELETE", "/api/admin/jellyfin");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(base::parseJSON(del.body).value(), (Json{{"ok", true}}));
  // Of the stored state only the last report survives. The pending import goes with the address
  // and the key.
  EXPECT_EQ(get(), (Json{{"url", ""}, {"has_key", false}, {"last", {{"users", 2}}}}));
  EXPECT_TRUE(check().is_null());
  const server::JfSettings s = server::jfStored(*app_);
  EXPECT_TRUE(s.key.empty() && s.id.empty() && !s.pending);
  EXPECT_FALSE(server::jfRead({}, *app_, false));

  auto hide = admin("PUT", "/api/admin/jellyfin/offer", R"({"hidden":true})");
  EXPECT_EQ(hide.status, 200) << hide.body;
  EXPECT_EQ(get()["offer_hidden"], true);
  // A body without hidden switches it off again, and an offer that is not hidden is left out of
  // the answer rather than sent as false.
  EXPECT_EQ(admin("PUT", "/api/admin/jellyfin/offer", "{}").status, 200);
  EXPECT_FALSE(get().contains("offer_hidden"));
}

TEST_F(ImportRoutes, ThePreviewGuessesRulesOnlyWhenNoneAreGiven) {
  EXPECT_EQ(admin("POST", "/api/admin/jellyfin/preview", "{}").status, 400) << "not connected";
  put(Json{{"url", jf.base()}, {"key", jf.key}}.dump(), 200);
  // Two of the fixture's files lie here under the library's folder.
  const std::string root = source.string();
  // ASSERT_TRUE returns only from this lambda, so the test itself goes on after a failed
  // statement.
  auto exec = [&](const std::string& sql, const std::string& a) { ASSERT_TRUE(app_->db->exec(sql, a)) << sql; };
  exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", root);
  // A file counts as present once it has a source_files row, a media row with the same fp and a
  // source_paths row that ties it to the source.
  for (const char* name : {"Heat.mkv", "only.mkv"}) {
    const std::string fp = std::string("fp-") + name;
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp);
    ASSERT_TRUE(app_->db->exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) "
                               "SELECT id, ?, ?, 1, 0, 0 FROM sources WHERE path = ?",
                               root + "/films/" + name, fp, root));
  }
  auto preview = [&](const std::string& body) {
    auto r = admin("POST", "/api/admin/jellyfin/preview", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body).value_or(Json());
  };
  const Json guessed = preview("{}");
  EXPECT_EQ(guessed["guessed"], true);
  // /media/films/Heat.mkv and root/films/Heat.mkv share their tail from /films on, so the rule
  // maps /media to root. The second file agrees, hence count 2.
  EXPECT_EQ(guessed["rules"], Json::array({{{"from", "/media"}, {"to", root}, {"count", 2}}}));
  EXPECT_EQ(guessed["waiting"], 1) << guessed.dump();  // Heat's ids would identify it
  EXPECT_EQ(guessed["identify"]["movies"], 1);
  EXPECT_EQ(guessed["by_path"], 2);
  // An empty list is a choice of its own: nothing is guessed, the server's paths stay under /media
  // and no file matches.
  const Json none = preview(R"({"rules":[],"fresh":true})");
  EXPECT_EQ(none["guessed"], false);
  EXPECT_EQ(none["rules"], Json::array());
  EXPECT_EQ(none["by_path"], 0);
  // null counts as no rules given, like an absent field, while an object is refused as the wrong
  // type.
  EXPECT_EQ(preview(R"({"rules":null})")["guessed"], true);
  EXPECT_EQ(admin("POST", "/api/admin/jellyfin/preview", R"({"rules":{}})").status, 400);
}

}  // namespace
