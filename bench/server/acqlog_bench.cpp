// The acquisitions' Activity page over 200,000 journal entries and 20,000 titles, asked with a
// search text and a group through the real HTTP stack, against the same SELECT run by the
// sqlite3 program on a copy of the database (its start included, as the page's request
// includes its own round trip): the ratio, aim <= 1.3. A small driver printing its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/testkit.h"
#include "run_tool.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

constexpr int kEntries = 200000;
constexpr int kTitles = 20000;

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace fs = std::filesystem;
  const fs::path dir = benchkit::freshDir("acqlog-bench");
  auto app = benchkit::benchApp(dir);
  {
    auto tx = app->db->begin();
    if (!tx) throw std::runtime_error(tx.error().message());
    auto run = [&](const std::string& sql) {
      if (auto r = tx->exec(sql); !r) throw std::runtime_error(r.error().message());
    };
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kTitles) +
        ") INSERT INTO works(id, kind, original_title, created_at, updated_at) SELECT i, 'movie', 'Film ' || i || "
        "CASE WHEN i % 500 = 0 THEN ' Night' ELSE '' END, 0, 0 FROM n");
    // Every kind in turn, each entry naming its title and a release; one in 400 names "Night".
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEntries) +
        ") INSERT INTO acq_log(at, kind, work_id, auto, data) SELECT 1800000000 + i, CASE i % 8 WHEN 0 THEN 'grab' "
        "WHEN 1 THEN 'grab_end' WHEN 2 THEN 'torrent' WHEN 3 THEN 'search' WHEN 4 THEN 'indexer' WHEN 5 THEN 'wanted' "
        "WHEN 6 THEN 'found' ELSE 'unwanted' END, 1 + i % " + std::to_string(kTitles) +
        ", i % 3 = 0, json_object('title', 'Film ' || (1 + i % " + std::to_string(kTitles) +
        "), 'release', 'Film.' || i || CASE WHEN i % 400 = 0 THEN '.Night' ELSE '' END || '.2020.1080p.WEB', "
        "'reason', 'missing', 'size', i * 1000) FROM n");
    if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
  }
  if (auto r = app->db->exec("ANALYZE"); !r) throw std::runtime_error(r.error().message());
  if (auto r = db::setSetting(*app->db, "acquisitions", server::AcqSwitch{.on = true, .terms = 1, .acceptedAt = 1,
                                                                          .acceptedBy = "bench"});
      !r)
    throw std::runtime_error(r.error().message());

  benchkit::admitTestViewer(*app, "admin");
  benchkit::Served served;
  served.start(*app);
  http::testkit::Client client;  // one kept-alive connection
  size_t entries = 0;
  auto ask = [&](const std::string& path) {
    http::testkit::Call c;
    c.path = path;
    c.headers = {"X-Test-User: a"};
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.call(served.base, c);
    const double took = benchkit::millis(std::chrono::steady_clock::now() - t0);
    if (r.status != 200) throw std::runtime_error(path + ": status " + std::to_string(r.status) + " " + r.error);
    entries = 0;
    for (size_t at = r.body.find("\"kind\""); at != std::string::npos; at = r.body.find("\"kind\"", at + 1)) ++entries;
    return took;
  };
  const std::string copy = (dir / "copy.db").string();
  if (auto r = app->db->exec("VACUUM INTO ?", copy); !r) throw std::runtime_error(r.error().message());
  // A text found every few hundred entries, and one found nowhere (every entry of the group read).
  for (const std::string q : {"night", "nowhere"}) {
    const std::string page = "/api/admin/acquisitions/activity?q=" + q + "&group=downloads";
    (void)ask(page);
    std::vector<double> handler;
    for (int i = 0; i < 20; ++i) handler.push_back(ask(page));
    const size_t answered = entries;
    // The same SELECT, its arguments written in.
    const std::string like = "'%" + q + "%' ESCAPE '\\'";
    const std::string sql =
        "SELECT id, at, kind, auto, COALESCE(work_id, 0), data FROM acq_log WHERE (data LIKE " + like +
        " OR work_id IN (WITH RECURSIVE hit(id) AS (SELECT id FROM works WHERE original_title LIKE " + like +
        " UNION SELECT work_id FROM localized WHERE title LIKE " + like +
        " UNION SELECT w.id FROM works w JOIN hit ON w.parent_id = hit.id) SELECT id FROM hit)) AND kind IN ('grab', "
        "'grab_end', 'torrent') ORDER BY id DESC LIMIT 61;";
    std::vector<double> tool;
    for (int i = 0; i < 20; ++i) tool.push_back(benchkit::millis(benchkit::timeTool({"sqlite3", copy, sql})));
    const double h = benchkit::median(handler), s = benchkit::median(tool);
    std::printf("GET %s over %d entries (%zu answered): p50 %.2f ms; the same SELECT through sqlite3: p50 %.2f ms; "
                "ratio %.2f (aim <= 1.3)\n",
                page.c_str(), kEntries, answered, h, s, h / s);
  }
  const std::string plain = "/api/admin/acquisitions/activity";
  std::vector<double> first;
  for (int i = 0; i < 20; ++i) first.push_back(ask(plain));
  std::printf("GET %s (the newest 60): p50 %.2f ms\n", plain.c_str(), benchkit::median(first));
  served.stop();
  app.reset();
  fs::remove_all(dir);
  return 0;
}
