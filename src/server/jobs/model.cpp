// The job record, the errors that steer a run's end, the kinds and the labels of jobs.
#include "server/jobs/model.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"

namespace brindel::server {

namespace jobs_model {

// Error has no room for a value: the wait of an errLater rides, in milliseconds, in the
// kind of an empty cause (an empty cause adds nothing to the message).
constexpr int kLaterBase = 1 << 20;
// 2^30 ms, about 12.4 days. Added to kLaterBase it gives 1,074,790,400, which still fits a 32-bit
// int; a much larger limit would overflow the encoded kind.
constexpr int64_t kLaterMaxMs = (int64_t(1) << 30);

}  // namespace jobs_model

// Built on first use, so it can be called at any point of program start without depending on
// initialization order.
const console::Logger& jobsLog() {
  static const console::Logger l{"jobs"};
  return l;
}

// ---- Record ------------------------------------------------------------------------------

void JobUsage::add(int64_t in, int64_t cached, int64_t out, int64_t reasoning) {
  // The parameters hide the members of the same name, hence this->. The audio figure is not part
  // of the sum and stays as it is.
  this->in += in;
  this->cached += cached;
  this->out += out;
  this->reasoning += reasoning;
}

namespace {
// The JSON form of usage. in and out are written even when zero, while the omitEmpty fields
// disappear when they are zero, so a reader must take a missing one as 0.
constexpr base::Fields kJobUsage{
    base::field("in", &JobUsage::in),
    base::omitEmpty("cached", &JobUsage::cached),
    base::field("out", &JobUsage::out),
    base::omitEmpty("reasoning", &JobUsage::reasoning),
    base::omitEmpty("audio", &JobUsage::audio)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const JobUsage& u) { kJobUsage.write(j, u); }

namespace {
// The keys here are the names clients see, independent of the member names. Times not yet reached,
// an empty error and an empty worker are left out, and usage appears only once it is set.
constexpr base::Fields kJob{
    base::field("id", &Job::id),
    base::field("kind", &Job::kind),
    base::field("ref", &Job::ref),
    base::field("arg", &Job::arg),
    base::field("priority", &Job::priority),
    base::field("state", &Job::state),
    base::field("attempts", &Job::attempts),
    base::field("max_attempts", &Job::maxAttempts),
    base::field("progress", &Job::progress),
    base::field("stage", &Job::stage),
    base::omitEmpty("speed", &Job::speed),
    base::omitEmpty("error", &Job::error),
    base::omitEmpty("worker", &Job::worker),
    base::field("created_at", &Job::createdAt),
    base::omitEmpty("started_at", &Job::startedAt),
    base::omitEmpty("finished_at", &Job::finishedAt),
    base::ifSet("usage", &Job::usage)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Job& job) { kJob.write(j, job); }

// Goes through the same field table as the API answer, so both forms stay alike.
std::string usageJSON(const JobUsage& u) { return base::dumpJSON(base::Json(u)); }

// ---- Errors --------------------------------------------------------------------------------

base::Error errFinal(const base::Error& err) { return base::Error::wrap("", err, base::ErrorKind::Final); }

// Builds two levels: the outer error has kind Later and the reason, its cause has an empty text
// and the wait as its kind. 90 seconds become 90,000 ms and the kind 1,138,576, from which laterOf
// subtracts the base again.
base::Error errLater(std::string reason, base::Duration after) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  // A negative wait becomes 0 and a huge one the maximum, so the sum below stays within an int and
  // never drops under the base.
  ms = std::clamp<int64_t>(ms, 0, jobs_model::kLaterMaxMs);
  base::Error wait(static_cast<base::ErrorKind>(jobs_model::kLaterBase + static_cast<int>(ms)), "");
  return base::Error::wrap(std::move(reason), wait, base::ErrorKind::Later);
}

// Walks down the causes, so a wait is still found after callers have wrapped the error in further
// context. Returns nothing for errors without an encoded wait.
std::optional<std::pair<std::string, base::Duration>> laterOf(const base::Error& e) {
  for (const base::Error* c = &e; c; c = c->cause()) {
    const base::Error* w = c->cause();
    // A Later error whose cause is missing or has a text of its own was not built by errLater; the
    // search goes on below it.
    if (c->kind() != base::ErrorKind::Later || !w || !w->own().empty()) continue;
    int k = static_cast<int>(w->kind());
    // Works only while the ordinary error kinds stay below kLaterBase.
    if (k < jobs_model::kLaterBase) continue;
    // The message comes from the level found, not from e, so text added by outer wrappers is not
    // part of the reason.
    return std::make_pair(c->message(), std::chrono::milliseconds(k - jobs_model::kLaterBase));
  }
  return std::nullopt;
}

const base::Error& errStalled() {
  static const base::Error e(fmt::format("no progress for {}: stopped, tried again", base::goDuration(std::chrono::hours(2))));
  return e;
}

// Compares kind and full message, so a copy is recognised, but an error wrapped with more text is
// not.
bool isStalled(const base::Error& e) { return e.kind() == errStalled().kind() && e.message() == errStalled().message(); }

// Decides whether a run that could not use its source is worth repeating: while source_paths still
// has a row for fp it is tried later, with no row left the job ends for good.
base::Error sourceLaterText(App& a, std::string_view fp, base::Duration after, std::string reason) {
  int64_t one = 0;
  auto r = a.db->queryRow("SELECT 1 FROM source_paths WHERE fp = ? LIMIT 1", fp).scan(one);
  if (r) return errLater(std::move(reason), after);
  if (db::isNoRows(r.error())) return jobs::final("{}", kSourceGone);
  // The library's state could not be read: that says nothing about the file, so try later.
  return errLater(std::move(reason), after);
}

// ---- Kinds -----------------------------------------------------------------------------------

namespace jobs_model {
bool among(std::string_view kind, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}
}  // namespace jobs_model

// The same six kinds stand in aiKindsSQL. Change both together, or code and queries will disagree
// about a job.
bool aiJobKind(std::string_view kind) {
  return jobs_model::among(kind, {"subtrans", "subocr", "chapnames", "sublang", "transcribe", "sttwrite"});
}

const std::string& aiKindsSQL() {
  static const std::string s = "('subtrans', 'subocr', 'chapnames', 'sublang', 'transcribe', 'sttwrite')";
  return s;
}

// Wider than aiJobKind: it adds sttprep, and scenes when it works for chapter names. ("scenes",
// "chapnames") is true, ("scenes", "") is false. modelWorkSQL must state the same rule.
bool modelWork(std::string_view kind, std::string_view arg) {
  return aiJobKind(kind) || kind == "sttprep" || (kind == "scenes" && arg == "chapnames");
}

// Uses bare column names, so it applies to a row of jobs. The outer parentheses let callers put
// NOT in front of the whole rule, as retriableSQL does.
const std::string& modelWorkSQL() {
  static const std::string s =
      "(kind IN " + aiKindsSQL() + " OR kind = 'sttprep' OR (kind = 'scenes' AND arg = 'chapnames'))";
  return s;
}

// This list and the three below are independent of each other and overlap: directthumbs is here,
// in liveHeldKind and in workDirKind. A new kind has to be weighed for each one.
bool queuedOnlyKind(std::string_view kind) {
  return jobs_model::among(kind, {"subs", "images", "frames", "directthumbs", "chapnames", "subsearch", "identify", "reading"});
}

bool liveHeldKind(std::string_view kind) {
  return jobs_model::among(kind, {"normalize", "qa", "directthumbs", "scenes", "autoframes"});
}

bool awaitedKind(std::string_view kind) { return jobs_model::among(kind, {"probe", "subs", "direct"}); }

bool workDirKind(std::string_view kind) {
  return jobs_model::among(kind, {"normalize", "direct", "directextras", "directthumbs", "subs"});
}

// A kind missing from the table falls back to "jobs", so a new kind works without an entry but is
// filed there. std::less<> allows the lookup by string_view without building a string.
std::string jobSystem(std::string_view kind) {
  static const std::map<std::string, std::string, std::less<>> systems = {
      {"probe", "sources"},        {"subs", "subtitles"},      {"direct", "playback"},     {"directextras", "playback"},
      {"directthumbs", "playback"}, {"sttprep", "subtitles"},  {"scenes", "ai"},           {"colorstats", "jobs"},
      {"levels", "playback"},      {"identify", "catalog"},    {"episodes", "catalog"},    {"collparts", "catalog"},
      {"subsearch", "subtitles"},  {"reading", "catalog"},     {"mediadb", "catalog"},     {"retake", "catalog"},
      {"want", "tracking"},        {"upsearch", "tracking"},   {"images", "images"},       {"frames", "images"},
      {"chapframes", "images"},    {"autoframes", "images"},   {"autostill", "images"},    {"trash", "sources"},
      {"backup", "storage"},       {"hash", "sources"},        {"rescan", "sources"},      {"qa", "encode"},
      {"evacuate", "storage"},     {"adopt", "storage"},       {"subtrans", "subtitles"},  {"subocr", "subtitles"},
      {"chapnames", "ai"},         {"sublang", "ai"},          {"transcribe", "subtitles"}, {"sttwrite", "subtitles"},
      {"normalize", "encode"},     {"offline", "jobs"},        {"chunk", "encode"},
  };
  auto it = systems.find(kind);
  return it == systems.end() ? "jobs" : it->second;
}

// ---- Labels --------------------------------------------------------------------------------------

std::string mediaLabel(App& a, int64_t mediaId) {
  // An unset seam, no name and an empty name all lead to the numbered fallback, so the label is
  // never empty.
  if (auto& name = jobs::seams(a).mediaName; name)
    if (auto n = name(a, mediaId); n && !n->empty()) return *n;
  return fmt::format("media {}", mediaId);
}

// Carries console link and bold markup, so it belongs in console text; mediaLabel gives the plain
// name.
std::string mediaTag(App& a, int64_t mediaId) {
  return console::link(fmt::format("media:{}", mediaId), console::bold(mediaLabel(a, mediaId)));
}

// Kinds without a wording of their own show their name with a capital, subs as "Subs". Most of the
// worded ones include mediaTag and with it console markup.
std::string jobLabel(App& a, const Job& job) {
  const std::string& k = job.kind;
  if (k == "probe") return "Probe of " + mediaTag(a, job.ref);
  if (k == "identify") return "Identification of " + mediaTag(a, job.ref);
  if (k == "qa") return "Quality check of " + mediaTag(a, job.ref);
  if (k == "trash") return "Inbox cleanup of " + mediaTag(a, job.ref);
  if (k == "hash") return "Full fingerprint of " + mediaTag(a, job.ref);
  if (k == "images") return "Image download";
  if (k == "normalize") {
    int64_t pass = 0;
    std::string_view arg = job.arg;
    // The pass number may carry a trailing plus, which is dropped before parsing: "2+" is read as
    // 2 and shown as pass 3, since passes count from 0.
    if (!arg.empty() && arg.back() == '+') arg.remove_suffix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    // The whole text must be a number. "2x" or an empty arg leaves pass at 0, shown as pass 1.
    if (ec == std::errc() && end == arg.data() + arg.size() && !arg.empty()) pass = v;
    return fmt::format("Normalization pass {} of {}", pass + 1, mediaTag(a, job.ref));
  }
  // Must come before out[0] is changed, as an empty kind has no first character.
  if (k.empty()) return k;
  std::string out = k;
  // toupper is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char.
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Reads the App's clock, not the system's, so job times follow whatever clock the App was given.
int64_t jobNow(App& a) { return base::unixSeconds(a.clock->now()); }

}  // namespace brindel::server
