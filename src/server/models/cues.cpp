#include "server/models/cues.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/jsonscan.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "llm/models.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/models/detail/cues.h"

namespace brindel::server {

const base::Error& errUnreadableAnswer() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Invalid, "unreadable answer from the model");
  return e;
}

// ---- The batches -----------------------------------------------------------------------------

namespace cues_detail {

SnapshotKeeper::SnapshotKeeper() : thread_([this] { loop(); }) {}

SnapshotKeeper::~SnapshotKeeper() {
  {
    std::lock_guard lk(mu_);
    next_ = nullptr;
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SnapshotKeeper::hand(int64_t n, SnapshotWriter write) {
  if (!write) return;
  std::lock_guard lk(mu_);
  if (n <= newest_) return;
  newest_ = n;
  next_ = std::move(write);
  cv_.notify_all();
}

base::Result<void> SnapshotKeeper::flush() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !next_ && !writing_; });
  if (failure_) return base::fail(*failure_);
  return {};
}

void SnapshotKeeper::discard() {
  std::lock_guard lk(mu_);
  next_ = nullptr;
  cv_.notify_all();
}

std::optional<base::Error> SnapshotKeeper::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

void SnapshotKeeper::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || next_; });
    if (!next_) return;
    SnapshotWriter write = std::move(next_);
    next_ = nullptr;
    writing_ = true;
    lk.unlock();
    base::Result<void> r;
    try {
      r = write();
    } catch (const std::exception& e) {
      r = base::fail(base::ErrorKind::Other, e.what());
    }
    lk.lock();
    writing_ = false;
    if (!r) {
      if (!failure_) failure_ = r.error();
      next_ = nullptr;
    }
    cv_.notify_all();
  }
}

CueTexts contextBefore(const CueTexts& done, int first) {
  CueTexts out;
  for (int i = std::max(first - 4, 0); i < first; ++i)
    if (auto it = done.find(i); it != done.end()) out.emplace(i, it->second);
  return out;
}

}  // namespace cues_detail

base::Result<void> cueBatches(const base::Context& ctx, const std::vector<int>& ids, int size, int parallel,
                              std::mutex& mu, CueTexts& done, const CueAsk& ask, const CueLeft& left,
                              const CueProgress& progress, const CueKeep& keep, const CueFinish& finish) {
  using namespace cues_detail;
  if (size < 1) size = 1;
  const int n = static_cast<int>(ids.size());
  const int batches = (n + size - 1) / size;
  if (progress) progress(0, batches);
  BatchRun run;
  SnapshotKeeper keeper;

  // A snapshot of the caller's state as it is now, handed to the keeper (called under mu).
  auto take = [&]() -> std::pair<int64_t, SnapshotWriter> {
    const int64_t number = ++run.taken;
    return {number, keep ? keep() : SnapshotWriter()};
  };
  // A run that ends in a made file keeps the caller's state as the run begins (a
  // translation's notes) while its first batches run, not before them.
  if (finish) {
    std::pair<int64_t, SnapshotWriter> first;
    {
      std::lock_guard lk(mu);
      first = take();
    }
    keeper.hand(first.first, std::move(first.second));
  }

  // Every failure of a batch is marked under the mutex before the batch ends, so that a batch
  // that begins after it, or after the context ended, asks nothing. A failed snapshot write
  // is marked by the first batch that begins after it.
  auto failed = [&](base::Error e) -> base::Result<void> {
    std::lock_guard lk(mu);
    if (!run.failure) run.failure = e;
    return base::fail(std::move(e));
  };
  auto batch = [&](const base::Context& c, int b) -> base::Result<void> {
    const int from = size * b, to = std::min(n, size * (b + 1));
    std::vector<int> pending;
    CueTexts context;
    {
      std::lock_guard lk(mu);
      if (!run.failure)
        if (auto e = keeper.failure()) run.failure = *e;
      if (run.failure) return base::fail(*run.failure);
      if (auto e = c.err()) return base::fail(*e);
      for (int i = from; i < to; ++i)
        if (!done.contains(ids[i])) pending.push_back(ids[i]);
      if (!pending.empty()) context = contextBefore(done, pending.front());
    }
    std::vector<int> missing;
    std::optional<base::Error> cause;
    if (!pending.empty()) {
      auto answer = ask(c, pending, context);
      if (!answer && answer.error().is(errUnreadableAnswer())) {
        missing = pending;
        cause = answer.error();
      } else if (!answer) {
        return failed(answer.error());
      } else {
        std::lock_guard lk(mu);
        // The answers' entries move into done as they are (no entry made anew); an id done
        // already takes the answer's text.
        done.merge(*answer);
        for (auto& [i, text] : *answer) done[i] = std::move(text);
        for (int i = from; i < to; ++i)
          if (!done.contains(ids[i])) missing.push_back(ids[i]);
      }
    }
    std::pair<int64_t, SnapshotWriter> snapshot;
    {
      std::lock_guard lk(mu);
      if (!missing.empty() && left)
        if (auto r = left(missing, b, batches, cause); !r) {
          if (!run.failure) run.failure = r.error();
          return r;
        }
      ++run.finished;
      if (progress) progress(run.finished, batches);
      // A batch that asked nothing changed nothing: its snapshot would write the bytes of the
      // one before it again. The run's first snapshot is always taken (the caller's record
      // may differ from the file it resumed from).
      if (!pending.empty() || run.taken == 0) snapshot = take();
    }
    keeper.hand(snapshot.first, std::move(snapshot.second));
    return {};
  };

  auto r = eachAtOnce(ctx, batches, parallel, batch);
  if (r)
    if (auto e = keeper.failure()) r = base::fail(*e);
  if (r && finish) {
    // The made file holds every answer: the snapshot waiting would keep nothing more, and
    // the write under way is waited for (the keeper's end) before the caller deletes the
    // partial file. Should finish fail, a last snapshot follows.
    keeper.discard();
    r = finish();
    if (r) return r;
  } else if (r) {
    r = keeper.flush();
    if (r) return r;
  }
  // After a failure: one more snapshot with every answer received, its error ignored.
  std::pair<int64_t, SnapshotWriter> last;
  {
    std::lock_guard lk(mu);
    last = take();
  }
  keeper.hand(last.first, std::move(last.second));
  (void)keeper.flush();
  if (auto e = ctx.err()) return base::fail(*e);
  std::lock_guard lk(mu);
  if (run.failure) return base::fail(*run.failure);
  return r;
}

// ---- One request -----------------------------------------------------------------------------

namespace cues_detail {

// One answered cue object: its id, and its text when it holds one.
void takeCue(const base::Json& c, AnsweredCues& out) {
  if (!c.is_object()) return;
  const base::Json* id = base::findMember(c, "id");
  if (!id || !id->is_number_integer()) return;
  std::optional<std::string> given;
  if (const base::Json* t = base::findMember(c, "text"); t && t->is_string()) given = t->get<std::string>();
  out.emplace_back(id->get<int64_t>(), std::move(given));
}

// A value that is neither an object nor a list, passed over.
bool skipScalar(base::JSONScan& s) {
  const auto kind = s.peek();
  return kind != base::JSONScan::Kind::Object && kind != base::JSONScan::Kind::Array && s.skip();
}

// The answer as models nearly always give it, read straight from its text: an object whose
// "cues" list holds objects of an integer "id" and a "text", every other member and element
// a scalar. Anything else (a nested value, a second "cues", an id that is no 64-bit integer,
// text that does not read) gives false with out untouched, and the whole reader takes the
// answer: what both take, they read alike (a later member of a name replaces an earlier one).
bool scanAnswer(std::string_view text, AnsweredCues& out) {
  using Kind = base::JSONScan::Kind;
  std::string scratch;
  auto object = llm::jsonObjectText(text, scratch);
  if (!object) return false;
  base::JSONScan s(*object);
  AnsweredCues read;
  bool listed = false;
  std::string_view key;
  if (!s.object()) return false;
  while (s.member(key)) {
    if (key != "cues") {
      if (!skipScalar(s)) return false;
      continue;
    }
    if (listed || !s.array()) return false;
    listed = true;
    while (s.element()) {
      if (s.peek() != Kind::Object) {
        if (!skipScalar(s)) return false;
        continue;
      }
      (void)s.object();
      std::optional<int64_t> id;
      std::optional<std::string> given;
      while (s.member(key)) {
        if (key == "id" && s.peek() == Kind::Number) {
          int64_t v = 0;
          if (!s.integer(v)) return false;
          id = v;
        } else if (key == "text" && s.peek() == Kind::String) {
          std::string v;
          if (!s.string(v)) return false;
          given = std::move(v);
        } else {
          if (key == "id") id.reset();
          else if (key == "text") given.reset();
          if (!skipScalar(s)) return false;
        }
      }
      if (!s.ok()) return false;
      if (id) read.emplace_back(*id, std::move(given));
    }
    if (!s.ok()) return false;
  }
  if (!s.ok() || !listed || !s.end()) return false;
  for (auto& c : read) out.push_back(std::move(c));
  return true;
}

std::optional<std::string> readAnswer(std::string_view text, AnsweredCues& out) {
  if (scanAnswer(text, out)) return std::nullopt;
  return readAnswerValue(text, out);
}

std::optional<std::string> readAnswerValue(std::string_view text, AnsweredCues& out) {
  base::Json j;
  if (auto r = llm::json(text, j); !r) return r.error().message();
  if (!j.is_object()) return "the answer is no JSON object";
  const base::Json* list = base::findMember(j, "cues");
  if (!list || !list->is_array()) return "the answer has no list of cues";
  for (const base::Json& c : *list) takeCue(c, out);
  return std::nullopt;
}

// The complete cue objects of an answer cut short: each object of the list after "cues" up
// to the cut, read one by one.
void readCutAnswer(std::string_view text, AnsweredCues& out) {
  size_t at = text.find("\"cues\"");
  if (at == std::string_view::npos) return;
  at = text.find('[', at);
  if (at == std::string_view::npos) return;
  int depth = 0;
  bool inString = false, escaped = false;
  size_t start = 0;
  for (size_t i = at + 1; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') inString = false;
      continue;
    }
    if (ch == '"') inString = true;
    else if (ch == '{' && depth++ == 0) start = i;
    else if (ch == '}' && depth > 0 && --depth == 0) {
      if (auto c = base::parseJSON(text.substr(start, i + 1 - start))) takeCue(*c, out);
    } else if (ch == ']' && depth == 0) return;
  }
}

}  // namespace cues_detail

base::Result<CueTexts> askCues(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                               const OnAnswer& onAnswer, const llm::Request& request, const std::vector<int>& ids,
                               const CueAccept& accept) {
  auto answer = client.complete(ctx, provider, request);
  if (!answer) return base::fail(answer.error());
  if (onAnswer) onAnswer(*answer);
  cues_detail::AnsweredCues read;
  if (auto why = cues_detail::readAnswer(answer->text, read); why) {
    if (!answer->cut)
      return base::fail(base::Error::behind(fmt::format("{}: {}", errUnreadableAnswer().own(), *why),
                                            errUnreadableAnswer(), errUnreadableAnswer().kind()));
    read.clear();
    cues_detail::readCutAnswer(answer->text, read);
  }
  std::vector<int> asked = ids;
  std::sort(asked.begin(), asked.end());
  CueTexts out;
  for (auto& [id, given] : read) {
    if (id < INT32_MIN || id > INT32_MAX || !std::binary_search(asked.begin(), asked.end(), static_cast<int>(id)))
      continue;
    std::string text = given ? subs::cueText(*given) : std::string();
    if (accept && !accept(text, given.has_value())) continue;
    out[static_cast<int>(id)] = std::move(text);
  }
  return out;
}

// ---- The partial file --------------------------------------------------------------------------

base::Json cueStateJSON(const CueState& s, const std::function<void(base::Json&)>& own) {
  base::Json j = base::Json::object();
  if (!s.hash.empty()) j["hash"] = s.hash;
  j["model"] = s.model;
  if (own) own(j);
  // The keys are distinct and come in order: appended without the object's look-up by key,
  // which is linear in an ordered object.
  base::Json d = base::Json::object();
  auto& members = d.get_ref<base::Json::object_t&>();
  members.reserve(s.done.size());
  for (const auto& [i, text] : s.done) members.emplace_back(std::to_string(i), text);
  j["done"] = std::move(d);
  const base::Json usage(s.usage);
  for (const auto& [k, v] : usage.items()) j[k] = v;
  return j;
}

void DoneTextCache::write(std::string& out, const CueTexts& done) {
  std::vector<Entry> next;
  next.reserve(done.size());
  const size_t more = 64 * (done.size() > entries_.size() ? done.size() - entries_.size() : 0) + 64;
  std::string body, texts;
  body.reserve(body_.size() + more);
  texts.reserve(texts_.size() + more);
  // The run of the last call's members being copied: [from, to) of body_, ending with the
  // member of entries_[last].
  size_t from = 0, to = 0, last = 0;
  bool run = false;
  auto endRun = [&] {
    if (!run) return;
    if (!body.empty()) body += ',';
    body.append(body_, from, to - from);
    run = false;
  };
  size_t bytes = 0;  // what body holds once the run is copied
  size_t at = 0;
  for (const auto& [i, text] : done) {
    while (at < entries_.size() && entries_[at].id < i) ++at;
    if (bytes) ++bytes;  // the comma
    const auto textAt = static_cast<uint32_t>(texts.size());
    const auto textBytes = static_cast<uint32_t>(text.size());
    texts += text;
    if (at < entries_.size() && entries_[at].id == i &&
        std::string_view(texts_).substr(entries_[at].textAt, entries_[at].textBytes) == text) {
      const Entry& e = entries_[at];
      if (run && at == last + 1) {
        to = e.at + e.bytes;
      } else {
        endRun();
        from = e.at;
        to = e.at + e.bytes;
        run = true;
      }
      last = at;
      next.push_back(Entry{i, static_cast<uint32_t>(bytes), e.bytes, textAt, textBytes});
      bytes += e.bytes;
      ++at;
      continue;
    }
    endRun();
    if (!body.empty()) body += ',';
    // The member as the object writer writes it: a decimal key is a plain name.
    char key[16];
    key[0] = '"';
    char* end = std::to_chars(key + 1, key + sizeof key - 2, i).ptr;
    *end++ = '"';
    *end++ = ':';
    const size_t start = body.size();
    body.append(key, static_cast<size_t>(end - key));
    base::appendJSONString(body, text);
    const auto size = static_cast<uint32_t>(body.size() - start);
    next.push_back(Entry{i, static_cast<uint32_t>(bytes), size, textAt, textBytes});
    bytes += size;
  }
  endRun();
  out += body;
  entries_ = std::move(next);
  body_ = std::move(body);
  texts_ = std::move(texts);
}

std::string cueStateText(const CueState& s, const std::function<void(base::JSONObjectText&)>& own,
                         DoneTextCache* cache) {
  size_t bytes = 128 + s.hash.size() + s.model.size();
  for (const auto& [i, text] : s.done) bytes += text.size() + 16;
  std::string out;
  out.reserve(bytes);
  {
    base::JSONObjectText o(out);
    if (!s.hash.empty()) o.str("hash", s.hash);
    o.str("model", s.model);
    if (own) own(o);
    o.end();
  }
  // The object is opened again for "done" and the usage's members, each written by the
  // same writer into text of its own first.
  out.pop_back();
  out += ",\"done\":";
  if (cache) {
    out += '{';
    cache->write(out, s.done);
    out += '}';
  } else {
    base::JSONObjectText d(out);
    char key[16];
    for (const auto& [i, text] : s.done) {
      const auto end = std::to_chars(key, key + sizeof key, i).ptr;
      d.str(std::string_view(key, static_cast<size_t>(end - key)), text);
    }
    d.end();
  }
  // The usage's members as its JSON form has them (those left out when zero stay out).
  std::string usage;
  {
    base::JSONObjectText u(usage);
    const base::Json members(s.usage);
    for (const auto& [k, v] : members.items()) {
      if (v.is_number_integer()) u.num(k, v.get<int64_t>());
      else if (v.is_number()) u.real(k, v.get<double>());
    }
    u.end();
  }
  if (usage.size() > 2) {
    out += ',';
    out.append(usage, 1, usage.size() - 2);
  }
  out += '}';
  return out;
}

void readCueState(const base::Json& j, CueState& s, size_t items) {
  if (!j.is_object()) return;
  base::readMember(j, "hash", s.hash);
  base::readMember(j, "model", s.model);
  base::readMember(j, "in", s.usage.in);
  base::readMember(j, "cached", s.usage.cached);
  base::readMember(j, "out", s.usage.out);
  base::readMember(j, "reasoning", s.usage.reasoning);
  base::readMember(j, "audio", s.usage.audio);
  const base::Json* d = base::findMember(j, "done");
  if (!d || !d->is_object()) return;
  for (const auto& [key, value] : d->items()) {
    if (!value.is_string() || key.empty() || key.size() > 9) continue;
    int i = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
    if (ec != std::errc() || end != key.data() + key.size() || i < 0 || static_cast<size_t>(i) >= items) continue;
    s.done[i] = value.get<std::string>();
  }
}

namespace {

base::Json resumedRecordText(std::string_view text, std::string_view hash) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return base::Json::object();
  std::string stored;
  base::readMember(*j, "hash", stored);
  if (stored.empty() || stored != hash) return base::Json::object();
  return std::move(*j);
}

}  // namespace

base::Json resumedRecord(const std::string& partialPath, std::string_view hash) {
  auto text = base::readFile(partialPath);
  if (!text) return base::Json::object();
  return resumedRecordText(*text, hash);
}

namespace cues_detail {

bool scanResumed(std::string_view text, std::string_view hash, CueState& s, size_t items, const OwnStrings& own) {
  using Kind = base::JSONScan::Kind;
  base::JSONScan scan(text);
  CueState read;
  std::vector<std::string> owned(own.size());
  // hash, model, the five usage members, done, then the caller's own: a second of any is
  // left to the value reading, where the last one counts.
  std::vector<bool> seen(8 + own.size());
  auto first = [&](size_t member) { return !seen[member] && (seen[member] = true); };
  auto str = [&](size_t member, std::string& out) {
    return first(member) && scan.peek() == Kind::String && scan.string(out);
  };
  auto count = [&](size_t member, int64_t& out) {
    return first(member) && scan.peek() == Kind::Number && scan.integer(out);
  };
  std::string_view key;
  if (!scan.object()) return false;
  while (scan.member(key)) {
    bool ok = true;
    if (key == "hash") ok = str(0, read.hash);
    else if (key == "model") ok = str(1, read.model);
    else if (key == "in") ok = count(2, read.usage.in);
    else if (key == "cached") ok = count(3, read.usage.cached);
    else if (key == "out") ok = count(4, read.usage.out);
    else if (key == "reasoning") ok = count(5, read.usage.reasoning);
    else if (key == "audio") ok = first(6) && scan.peek() == Kind::Number && scan.number(read.usage.audio);
    else if (key == "done") {
      ok = first(7) && scan.peek() == Kind::Object && scan.object();
      while (ok && scan.member(key)) {
        // Decimal keys as snapshots write them; one with a leading zero names an item too,
        // and only the value reading orders such twins as readCueState does.
        if (key.size() > 1 && key.front() == '0' && key.find_first_not_of("0123456789") == std::string_view::npos)
          return false;
        // The key is read before the value, which may reuse its text.
        int i = -1;
        if (!key.empty() && key.size() <= 9) {
          auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
          if (ec != std::errc() || end != key.data() + key.size()) i = -1;
        }
        std::string_view value;
        if (scan.peek() != Kind::String || !scan.string(value)) return false;
        if (i < 0 || static_cast<size_t>(i) >= items) continue;
        read.done[i] = std::string(value);
      }
      ok = ok && scan.ok();
    } else {
      const auto m = std::find_if(own.begin(), own.end(), [&](const auto& o) { return key == o.first; });
      const size_t at = static_cast<size_t>(m - own.begin());
      ok = m == own.end() ? scan.skip() : str(8 + at, owned[at]);
    }
    if (!ok) return false;
  }
  if (!scan.ok() || !scan.end()) return false;
  if (read.hash.empty() || read.hash != hash) return true;
  s.hash = std::move(read.hash);
  if (seen[1]) s.model = std::move(read.model);
  if (seen[2]) s.usage.in = read.usage.in;
  if (seen[3]) s.usage.cached = read.usage.cached;
  if (seen[4]) s.usage.out = read.usage.out;
  if (seen[5]) s.usage.reasoning = read.usage.reasoning;
  if (seen[6]) s.usage.audio = read.usage.audio;
  for (auto& [i, t] : read.done) s.done[i] = std::move(t);
  for (size_t m = 0; m < own.size(); ++m)
    if (seen[8 + m]) *own[m].second = std::move(owned[m]);
  return true;
}

}  // namespace cues_detail

void readResumed(const std::string& partialPath, std::string_view hash, CueState& s, size_t items,
                 const OwnStrings& own) {
  auto text = base::readFile(partialPath);
  if (!text) return;
  if (cues_detail::scanResumed(*text, hash, s, items, own)) return;
  const base::Json kept = resumedRecordText(*text, hash);
  readCueState(kept, s, items);
  for (const auto& [key, out] : own) base::readMember(kept, key, *out);
}

std::string partialPath(std::string_view result) { return std::string(result) + ".partial.json"; }

SnapshotWriter keepJSON(const std::string& path, const base::Json& value) {
  std::string bytes;
  try {
    bytes = base::dumpJSON(value);
  } catch (const std::exception& e) {
    return [why = std::string(e.what())]() -> base::Result<void> { return base::fail(base::ErrorKind::Invalid, why); };
  }
  return [path, bytes = std::move(bytes)] { return db::writeFileAtomic(path, bytes); };
}

SnapshotWriter keepText(const std::string& path, std::string bytes) {
  return [path, bytes = std::move(bytes)] { return db::writeFileAtomic(path, bytes); };
}

std::string contentHash(std::string_view bytes) {
  const base::Sha256Sum sum = base::sha256(bytes);
  return base::hexLower(sum.data(), 12);
}

OnAnswer usageTo(std::mutex& mu, JobUsage& usage, App& app, Job& job) {
  return [&mu, &usage, &app, &job](const llm::Response& r) {
    JobUsage totals;
    {
      std::lock_guard lk(mu);
      usage.add(r.in, r.cached, r.out, r.reasoning);
      totals = usage;
    }
    if (app.jobs) jobs::usage(*app.jobs, job, totals.in, totals.cached, totals.out, totals.reasoning, totals.audio);
  };
}

// ---- Made subtitles ------------------------------------------------------------------------------

base::Result<void> addMadeSubs(App& app, int64_t media, std::string_view model, const MadeSubs& made) {
  return addMadeSubs(app, media, model, made.row, made.vtt.string());
}

base::Result<void> addMadeSubs(App& app, int64_t media, std::string_view model, const ExtSub& row,
                               std::string_view bytes) {
  if (auto r = db::writeFileAtomic(row.path, bytes); !r) return base::fail(r.error());
  if (auto r = replaceExternalSub(app, row, model); !r) return base::fail(r.error());
  enqueueSubs(app, media);
  return {};
}

std::pair<std::string, std::string> transContext(App& app, int64_t media) {
  const int64_t work = mediaWork(app, media);
  if (work == 0) return {};
  std::string title;
  if (auto t = workTitles(app, {work}, "en"); t.contains(work)) title = t[work];
  // The work's own overview, else its parent's, else its grandparent's (a film's file is
  // placed in the cut's episode row, whose title holds the overview), English first.
  std::string overview;
  (void)app.db
      ->queryRow("SELECT l.overview FROM localized l JOIN (SELECT ? AS id, 0 AS depth "
                 "UNION ALL SELECT parent_id, 1 FROM works WHERE id = ? "
                 "UNION ALL SELECT p.parent_id, 2 FROM works w JOIN works p ON p.id = w.parent_id WHERE w.id = ?) a "
                 "ON a.id = l.work_id WHERE l.overview != '' ORDER BY a.depth, l.lang = 'en' DESC LIMIT 1",
                 work, work, work)
      .scan(overview);
  return {title, overview};
}

}  // namespace brindel::server
