// The diagnostic report: one zip archive streamed into the answer, with a short text about the
// server and the browser that asked, the journal of the last day and a playback trace, the
// texts masked of every secret a log line can hold.
#include "server/admin/detail/report.h"

#include <algorithm>
#include <ctime>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/jsonvalue.h"
#include "base/logowner.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/zip.h"
#include "db/db.h"
#include "http/api.h"
#include "http/mux.h"
#include "journal/journal.h"
#include "norm/caps.h"
#include "server/admin/detail/traces.h"
#include "server/admin/routes.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/web/http.h"

namespace brindel::server {

// ---- Masking -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kMasked = "\xe2\x80\xa6";  // …

// Each rule keeps its first group and masks what the rest matched.
constexpr const char* kRules[] = {
    R"re((/(?:hls|s|dl)/)[^/\s?#"'<>]+)re",
    R"re(((?i:/api/invite/|/api/admin/invitations/|/invite/))[^/\s?#"'<>]+)re",
    R"re(((?i:(?:^|[?&;,(\s])(?:api_?key|apikey|key|token|access_token|password|passwd|pass|secret|pin|code|sig)=))[^&\s"'#<>]*)re",
    R"re(((?i:\b(?:authorization|proxy-authorization|cookie|set-cookie|x-api-key|x-emby-token|x-mediabrowser-token))\s*[:=]\s*)[^\r\n]*)re",
    R"re(((?i:\bbearer)\s+)[A-Za-z0-9._~+/=-]+)re",
    R"re(((?i:brindel_session)=)[^;\s"'&]+)re",
    R"re(((?i:"(?:api_?key|apikey|key|token|password|secret|pin)")\s*:\s*")(?:[^"\\]|\\.)*)re",
};

}  // namespace

struct SecretMask::Rules {
  std::vector<std::unique_ptr<RE2>> each;
  std::unique_ptr<RE2> any;  // every rule at once: most lines match none
};

SecretMask::SecretMask(std::vector<std::string> secrets) : secrets_(std::move(secrets)), rules_(std::make_unique<Rules>()) {
  std::string any;
  for (const char* r : kRules) {
    rules_->each.push_back(base::mustCompile(r));
    if (!any.empty()) any += '|';
    any += "(?:";
    any += r;
    any += ')';
  }
  rules_->any = base::mustCompile(any);
}

SecretMask::~SecretMask() = default;

std::string SecretMask::line(std::string_view s) const {
  std::string out(s);
  for (const std::string& secret : secrets_)
    if (!secret.empty())
      for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kMasked.size()))
      out.replace(at, secret.size(), kMasked);
  if (!RE2::PartialMatch(out, *rules_->any)) return out;
  const std::string rewrite = std::string("\\1") + std::string(kMasked);
  for (auto& r : rules_->each) RE2::GlobalReplace(&out, *r, rewrite);
  return out;
}

std::string SecretMask::lines(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 64);
  // Where each secret next stands at or after the line looked at (npos: nowhere further):
  // each is looked for again only once the lines have passed it.
  std::vector<size_t> secretAt(secrets_.size(), 0);
  std::vector<bool> looked(secrets_.size(), false);
  size_t pos = 0;   // the first line not yet out
  size_t kept = 0;  // the lines from kept to pos go out as they are
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = text.substr(pos, end - pos);
    bool touched = false;
    for (size_t i = 0; i < secrets_.size(); ++i) {
      if (secrets_[i].empty()) continue;
      if (!looked[i] || (secretAt[i] != std::string_view::npos && secretAt[i] < pos)) {
        secretAt[i] = text.find(secrets_[i], pos);
        looked[i] = true;
      }
      if (secretAt[i] != std::string_view::npos && secretAt[i] + secrets_[i].size() <= end) touched = true;
    }
    // With no secret in it the line is what line() would match the rules against.
    if (!touched) touched = RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), *rules_->any);
    if (touched) {
      out.append(text.substr(kept, pos - kept));
      out += line(l);
      kept = end;  // its line feed goes out with the next run
    }
    pos = end + 1;
  }
  out.append(text.substr(kept));
  return out;
}

namespace {

bool secretName(std::string_view key) {
  std::string k = base::toLower(key);
  for (std::string_view w : {"key", "token", "secret", "password", "pass"})
    if (k.find(w) != std::string::npos) return true;
  return false;
}

void secretsOf(const base::Json& j, bool named, std::vector<std::string>& out) {
  if (j.is_string()) {
    if (named && j.get_ref<const std::string&>().size() >= 6) out.push_back(j.get<std::string>());
  } else if (j.is_object()) {
    for (auto& [k, v] : j.items()) secretsOf(v, named || secretName(k), out);
  } else if (j.is_array()) {
    for (auto& v : j) secretsOf(v, named, out);
  }
}

}  // namespace

std::vector<std::string> storedSecrets(App& app) {
  std::vector<std::string> out;
  if (!app.db) return out;
  if (auto rows = app.db->query("SELECT key, value FROM settings")) {
    while (rows->next()) {
      std::string key, value;
      if (!rows->scan(key, value)) continue;
      auto j = base::parseJSON(value);
      // The usage reports' id and salt are secrets under plain names.
      if (j) secretsOf(*j, secretName(key) || key == "usage", out);
    }
  }
  if (auto rows = app.db->query("SELECT api_key FROM indexers WHERE api_key != ''")) {
    while (rows->next()) {
      std::string key;
      if (rows->scan(key) && key.size() >= 6) out.push_back(std::move(key));
    }
  }
  // The longest first, so that a key holding another is masked whole.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<void> MaskedSink::write(std::string_view piece) {
  // The whole lines go out masked in one piece; a line cut at the end waits for its rest.
  std::string_view text = piece;
  if (!pending_.empty()) {
    pending_.append(piece);
    text = pending_;
  }
  const size_t last = text.rfind('\n');
  if (last == std::string_view::npos) {
    if (pending_.empty()) pending_.assign(piece);
    return {};
  }
  std::string masked = mask_.lines(text.substr(0, last + 1));
  std::string rest(text.substr(last + 1));
  pending_ = std::move(rest);
  return out_(masked);
}

base::Result<void> MaskedSink::finish() {
  if (pending_.empty()) return {};
  std::string l = mask_.line(pending_);
  pending_.clear();
  return out_(l);
}

// ---- The archive -------------------------------------------------------------------------------

namespace {

constexpr auto kJournalDay = std::chrono::hours(24);
// Masked blocks of the journal waiting for the compression: a few of the export's 64 KiB.
constexpr size_t kReportBlocks = 4;

std::string firstQuery(const http::Request& r, std::string_view name) { return r.query(name).value_or(""); }

std::string reportText(const http::Request& r, base::SysTime now) {
  auto date = base::localTime(std::chrono::time_point_cast<std::chrono::seconds>(now));
  return fmt::format("Brindel {}\nServer: {}/{}, {} processors\nDate: {}\nDevice: {}\nScreen: {}\nLanguage: {}\nPage: {}\n",
                     versionText(), norm::buildOS(), norm::buildArch(), std::max(1u, std::thread::hardware_concurrency()),
                     base::formatRFC3339(date), r.header("User-Agent"), firstQuery(r, "screen"),
                     r.header("Accept-Language"), firstQuery(r, "page"));
}

std::string reportName(base::SysTime now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("brindel-report-{:04}-{:02}-{:02}-{:02}{:02}.zip", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// The entries in order; a failure ends the archive as it stands.
base::Result<void> writeEntries(App& app, base::ZipWriter& zip, const http::Request& r, base::SysTime now,
                                const std::optional<TraceDownload>& trace) {
  const SecretMask mask(storedSecrets(app));
  auto toZip = [&zip](std::string_view b) { return zip.write(b); };
  if (auto b = zip.begin("report.txt", now); !b) return b;
  {
    MaskedSink text(mask, toZip);
    if (auto w = text.write(reportText(r, now)); !w) return w;
    if (auto w = text.finish(); !w) return w;
  }
  if (!firstQuery(r, "journal").empty() && app.journal) {
    if (auto b = zip.begin("journal.log", now); !b) return b;
    // The journal's export and its masking run on a task of their own, beside the compression
    // and the answer's writes on this thread: each half is about half of the time. A failed
    // write closes the queue, which ends the export at its next block.
    base::Chan<std::string> blocks(kReportBlocks);
    journal::Query q;
    q.since = base::unixMillis(now - kJournalDay);
    struct Closes {
      base::Chan<std::string>& c;
      ~Closes() { c.close(); }
    };
    auto exported = std::async(std::launch::async, base::carried([&]() -> base::Result<void> {
      Closes done{blocks};
      MaskedSink lines(mask, [&blocks](std::string_view b) -> base::Result<void> {
        if (!b.empty() && !blocks.send(base::Context(), std::string(b)))
          return base::fail(base::ErrorKind::Canceled, "the report's answer ended");
        return {};
      });
      auto w = app.journal->exportTo([&lines](std::string_view b) { return lines.write(b); }, q);
      if (w) w = lines.finish();
      return w;
    }));
    base::Result<void> wrote;
    {
      Closes stop{blocks};  // however this ends, the export does not wait for room
      while (auto b = blocks.recv())
        if (wrote = zip.write(*b); !wrote) break;
    }
    auto w = exported.get();
    if (!wrote) return wrote;
    if (!w) return w;
  }
  if (trace) {
    if (auto b = zip.begin(trace->name, now); !b) return b;
    if (auto w = zip.write(trace->bytes); !w) return w;
  }
  return {};
}

void serveReport(App& app, http::ResponseWriter& w, http::Request& r) {
  const base::SysTime now = app.clock->now();
  std::optional<TraceDownload> trace;
  if (std::string id = firstQuery(r, "trace"); !id.empty()) {
    auto f = traceFile(app, id);
    if (!f) return http::writeErr(w, f.error());
    trace = std::move(*f);
  }
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", "attachment; filename=\"" + reportName(now) + "\"");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  // The fastest level: the report is handed on once, and the journal's export already takes
  // most of its time.
  base::ZipWriter zip([&w](std::string_view b) { return w.write(b); }, 4096, 1);
  (void)writeEntries(app, zip, r, now, trace);
  (void)zip.close();
}

}  // namespace

void apiReport(App& app, http::Mux& mux) {
  mux.route("GET /api/admin/report", requireUser(requireAdmin([&app](http::ResponseWriter& w, http::Request& r) {
              serveReport(app, w, r);
            })));
}

}  // namespace brindel::server
