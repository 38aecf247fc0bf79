/*
 * Turns log calls into terminal text and into records for a sink. emit, endBlock and line format
 * and stamp text under lineMu and put it on a bounded queue, which one detached thread drains to
 * the output, so a slow terminal costs lines but not the caller's time. The matching Record goes
 * through publish, which picks a sink under sinkMu after lineMu has been released. While a block
 * is open, emit holds back ordinary lines and the block's own record collects its continuation
 * lines until the outermost end. Bursts sit in a separate table with its own lock; a timer or an
 * explicit flush takes an entry out and logs it through emit.
 */
#include "console/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/chan.h"
#include "base/crash.h"
#include "base/fdio.h"
#include "base/taskgroup.h"
#include "base/text.h"

namespace brindel::console {

namespace {

constexpr size_t kQueueRoom = 8192;
// Past this many held lines, emit writes further ones at once, so they show up ahead of the held
// ones instead of being lost.
constexpr size_t kMaxHeld = 5000;
// Once this many records wait for a sink, newer ones are left out and the earliest stay.
constexpr size_t kMaxEarly = 2000;
// detailf in the header writes the same 11 spaces as a literal, and line() strips this prefix for
// the record. The two must stay equal, or the indent ends up in the record.
const std::string kIndent(11, ' ');

// The first rule that applies decides: BRINDEL_COLOR=always wins even over NO_COLOR=1. An empty
// variable reads like an unset one, so NO_COLOR= does not turn colours off.
bool detectColor() {
  auto env = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  std::string forced = env("BRINDEL_COLOR");
  if (forced == "never") return false;
  if (forced == "always") return true;
  if (!env("NO_COLOR").empty()) return false;
  if (env("TERM") == "dumb") return false;
  struct stat st{};
  if (::fstat(2, &st) == 0 && S_ISCHR(st.st_mode))
    return !env("WT_SESSION").empty() || env("ConEmuANSI") == "ON" || !env("TERM").empty();
  return false;
}

// Removes terminal hyperlink markers (the link's text stays) and, unless keepColor, the
// colour codes: ESC "]8;;" … ESC "\\" and ESC "[" digits and semicolons "m".
std::string stripMarks(std::string_view s, bool keepColor) {
  if (s.find('\x1b') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && s.substr(i, 5) == "\x1b]8;;") {
      size_t j = i + 5;
      while (j < s.size() && s[j] != '\x1b') ++j;
      // A marker counts only when its target ends in ESC and a backslash. Otherwise the ESC is
      // copied as plain text and the scan moves on one byte, so a cut-off marker swallows nothing.
      // The closing marker, which has an empty target, takes this path too.
      if (j + 1 < s.size() && s[j + 1] == '\\') {
        i = j + 2;
        continue;
      }
    }
    if (!keepColor && s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      // Only sequences ending in "m" go; other escapes, such as ESC "[2K", pass through unchanged.
      if (j < s.size() && s[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

// The console's view of an outlet's phase and sink (under the sink lock).
struct OutletAccess {
  using Phase = Outlet::Phase;
  static Phase phase(const Outlet& r) { return r.phase_; }
  static const Sink& sink(const Outlet& r) { return r.sink_; }
  static void set(Outlet& r, Phase p, Sink s) {
    r.phase_ = p;
    r.sink_ = std::move(s);
  }
};

namespace {

// Lock order: lineMu comes before writeMu (setOutput) and before clockMu (stamp). sinkMu is taken
// with lineMu released, so a slow sink does not hold up other threads' terminal lines; in return,
// records of two threads may reach the sink in another order than their lines reach the terminal.
struct State {
  // Write lock: the output.
  std::mutex writeMu;
  Output output;
  std::atomic<bool> color{false};
  std::atomic<bool> debug{false};

  base::Chan<std::string> queue{kQueueRoom};
  // Texts handed to the queue and not yet written; flush waits for this to reach zero.
  std::atomic<int64_t> pending{0};
  // Texts refused by a full queue since the last notice. A text of several lines counts as one.
  std::atomic<int64_t> dropped{0};

  // Line lock: the day shown, blocks and held lines.
  std::mutex lineMu;
  // Empty at the start, so the first stamp brings a day separator.
  std::string lastDay;
  // Number of open blocks, nested ones included; held can be non-empty only while this is above
  // zero.
  int depth = 0;
  // Texts already stamped with the time they were logged, in that order.
  std::vector<std::string> held;
  // The outermost block's record. A begin inside an open block leaves it alone and publishes its
  // own line as a separate record.
  std::optional<Record> blockRecord;
  std::shared_ptr<base::LogOwner> blockOwner;  // whose block is open

  // Sink lock: the sinks, the outlets' phases and sinks.
  std::mutex sinkMu;
  Sink sink;
  std::vector<Outlet*> open;  // the open outlets, opened last at the back
  std::vector<Record> early;

  // Under sinkMu: where a line of owner goes; nullptr: kept for later (none).
  const Sink* sinkFor(const base::LogOwner* owner, bool& none) const {
    // none tells the two null results apart: true means a closed outlet's line, which must reach
    // no journal; false means that nothing is open yet and the record may wait in early. The
    // returned pointer is good only while sinkMu is held.
    none = false;
    if (sink) return &sink;
    // A null owner, or one that is not an Outlet, fails the cast and is treated as having no
    // owner.
    if (auto* r = dynamic_cast<const Outlet*>(owner)) {
      switch (OutletAccess::phase(*r)) {
        case OutletAccess::Phase::Open: return &OutletAccess::sink(*r);
        case OutletAccess::Phase::Closed: none = true; return nullptr;
        case OutletAccess::Phase::Made: break;
      }
    }
    if (!open.empty()) return &OutletAccess::sink(*open.back());
    return nullptr;
  }
  // Lines of threads without an owner, kept while no outlet was open.
  const Sink* current() const {
    bool none = false;
    return sinkFor(nullptr, none);
  }
  // Needs sinkMu held. Runs whenever a sink or outlet is set, and hands the waiting records over
  // in the order they were logged.
  void flushEarly() {
    const Sink* to = current();
    if (!to) return;
    for (auto& r : early) (*to)(r);
    early.clear();
  }

  std::mutex clockMu;
  std::function<std::chrono::system_clock::time_point()> clock;

  // Runs on the first use of st(), so the panic and crash handlers are in place only from then on.
  // The output is set before the writer thread starts, because that thread calls it without a
  // check.
  State() {
    output = [](std::string_view s) { (void)base::writeAll(2, s); };  // output errors are ignored
    color = detectColor();
    const char* dbg = std::getenv("BRINDEL_DEBUG_FF");
    // Any non-empty value switches debug on, "0" included.
    debug = dbg && *dbg;
    std::thread([this] { writerLoop(); }).detach();
    base::setPanicHandler([](const std::string& task, const std::string& what) {
      detail::emit(detail::Level::Warn, "server", fmt::format("{} crashed: {}", task, what), false);
    });
    base::setCrashHandler([](std::string_view report, const std::source_location& loc) {
      detail::emit(detail::Level::Warn, detail::systemOf(loc), std::string(report), false);
    });
  }

  // A test clock runs with clockMu held, so it must not log or set the clock itself.
  std::chrono::system_clock::time_point now() {
    std::lock_guard lk(clockMu);
    return clock ? clock() : std::chrono::system_clock::now();
  }

  void writerLoop() {
    for (;;) {
      auto text = queue.recv();
      if (!text) return;
      {
        // Held during the write, so that setOutput cannot swap the output in the middle of a call.
        std::lock_guard lk(writeMu);
        // Reads and clears the count in one step, so a drop counted meanwhile goes into the next
        // notice. The notice comes before the next text taken from the queue, which may have been
        // queued well before the drop.
        int64_t n = dropped.exchange(0);
        if (n > 0)
          output(terminal(fmt::format("… {} lines not shown here (the terminal was too slow; the journal has them)\n", n)));
        output(*text);
      }
      // Counted down only after the write, so that a zero seen by flush means the output has had
      // the text.
      pending.fetch_sub(1);
    }
  }

  // Removes hyperlink markers always and colour codes when colours are off.
  std::string terminal(std::string_view s) const { return stripMarks(s, color.load()); }

  void enqueue(std::string text) {
    // Raised before the send: the writer may take the text and count it down at once, and flush
    // would otherwise see zero with a text still queued. Callers hold lineMu, which keeps the
    // queue in the order of the stamps.
    pending.fetch_add(1);
    if (!queue.trySend(std::move(text))) {
      pending.fetch_sub(1);
      dropped.fetch_add(1);
    }
  }

  // The time stamp of a line, after a day separator when the local day changed. Line lock held.
  std::string stamp() {
    auto t = now();
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    static const char* wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string day = fmt::format("{} {} {} {}", wd[tm.tm_wday], tm.tm_mday, mon[tm.tm_mon], tm.tm_year + 1900);
    std::string out;
    // The separator is part of the returned text, on a line of its own before the time, so it is
    // held or dropped together with the line that caused it.
    if (day != lastDay) {
      out = dim("── " + day + " ──") + "\n";
      lastDay = day;
    }
    out += dim(fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec)) + "  ";
    return out;
  }

  void publish(Record r, const base::LogOwner* owner) {
    // line() leaves T at zero and gets its time here; emit has already set it.
    if (r.T == 0) r.T = base::unixMillis(now());
    // The sink is called under this lock. That serialises the calls and lets Outlet::close promise
    // that none follows it; it also means a sink must not log, or it would wait for its own lock.
    std::lock_guard lk(sinkMu);
    bool none = false;
    if (const Sink* to = sinkFor(owner, none)) {
      (*to)(r);
    } else if (!none && early.size() < kMaxEarly) {
      early.push_back(std::move(r));
    }
  }
};

State& st() {
  static State* s = new State;  // process-wide, never destroyed: tasks may log until the end
  return *s;
}

const char* levelWord(detail::Level l) {
  switch (l) {
    case detail::Level::Debug: return "debug";
    case detail::Level::Info: return "info";
    case detail::Level::Warn: return "warn";
    case detail::Level::Error: return "error";
  }
  return "info";
}

std::string tagOf(detail::Level l) {
  switch (l) {
    case detail::Level::Debug: return dim("debug") + " ";
    case detail::Level::Warn: return yellow("warning") + " ";
    case detail::Level::Error: return red("error") + " ";
    default: return "";
  }
}

// Trailing newlines go first, so that "done\n" does not yield an empty second line.
std::vector<std::string> splitLines(std::string msg) {
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return base::split(msg, "\n");
}

// The first line follows the stamp; each further one starts under kIndent.
std::string joinIndented(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n" + kIndent;
    out += lines[i];
  }
  return out;
}

// Where library code logs from a server file, the frames of the server file decide.
thread_local std::vector<std::source_location> tlFrames;

// Library folders. A match here is only a fallback in systemFor: a known file further out in the
// walk overrides it.
const std::unordered_map<std::string_view, std::string_view>& dirTable() {
  static const std::unordered_map<std::string_view, std::string_view> t = {
      {"norm", "encode"}, {"worker", "encode"}, {"wproto", "encode"},   {"meta", "catalog"},
      {"hls", "playback"}, {"mp4", "playback"}, {"subs", "subtitles"}, {"llm", "ai"},
  };
  return t;
}

const std::unordered_map<std::string_view, std::string_view>& fileTable() {
  static const auto* t = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>;
    auto add = [&](std::string_view sys, std::initializer_list<std::string_view> files) {
      // The views point at string literals, so they stay valid. A file name listed twice takes the
      // system added last.
      for (auto f : files) (*m)[f] = sys;
    };
    add("sources", {"sources", "source_cleanup"});
    add("encode", {"pipeline", "distribute", "workers", "profiles", "ladder", "qa", "upgrade"});
    add("catalog", {"identify", "matching", "matching_batch", "episodemap", "numbering", "wanted", "seriesversions",
                    "versions", "groups", "catalog", "catalog_admin", "ages"});
    add("playback", {"direct", "traces", "live", "liverun", "playback", "bandwidth", "downloads"});
    add("images", {"images", "artwork", "splash", "autoframes", "photos"});
    add("subtitles", {"subtitles", "subtracks", "subtrans", "subocr", "opensubtitles", "transcribe", "tracklang"});
    add("ai", {"ai", "chapnames"});
    add("storage", {"stores", "stores_retire", "adopt", "layout", "disk_unix", "disk_windows"});
    add("accounts", {"accounts", "auth", "users"});
    add("jobs", {"jobs", "jobs_api", "activity", "maintenance"});
    // The job system's record and queue log as "jobs"; its runner and sweeps as "server".
    add("jobs", {"jobs/model", "jobs/queue"});
    return m;
  }();
  return *t;
}

// The folder name and the file's base name without extension of a source path. A file in a
// room of the server (".../server/<room>/<file>") reads as folder "server" with the base name
// "<room>/<file>": its room never decides its system on its own, since room names such as
// "subs" are also names of libraries in the folder table.
std::pair<std::string_view, std::string_view> dirAndBase(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Cuts at the first dot, so "a.test.cpp" reads as "a".
  size_t dot = file.find('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  if (slash == std::string_view::npos) return {{}, file};
  std::string_view parent = path.substr(0, slash);
  size_t s2 = parent.find_last_of('/');
  std::string_view dir = s2 == std::string_view::npos ? parent : parent.substr(s2 + 1);
  if (s2 != std::string_view::npos) {
    std::string_view grand = parent.substr(0, s2);
    size_t s3 = grand.find_last_of('/');
    if ((s3 == std::string_view::npos ? grand : grand.substr(s3 + 1)) == "server") {
      size_t from = s2 + 1;
      // Folder and file name are taken as one piece of path, without the extension:
      // "src/server/jobs/queue.cpp" gives from = 11 and slash = 15, so 15 - 11 + 1 + 5 = 10
      // characters, "jobs/queue". The result points into path and must not outlive it.
      return {"server", path.substr(from, slash - from + 1 + file.size())};
    }
  }
  return {dir, file};
}

// Bursts.
struct Pending {
  // Tells this burst from a later one under the same key, for a timer that fires late.
  uint64_t id = 0;
  std::shared_ptr<base::LogOwner> owner;  // whose repeats these are
  bool warn = false;
  std::string system;
  std::string one, many;
  // The first three items at most; count goes on beyond them.
  std::vector<std::string> items;
  int64_t count = 0;
  base::MonoTime first;
  std::shared_ptr<base::Timer> timer;
};

// quiet is the wait after the latest repeat, cap the bound on a burst's whole length. mu must be
// free when a burst is logged or flushed, since flushBurst takes it.
struct Bursts {
  std::mutex mu;
  std::unordered_map<std::string, Pending> table;
  uint64_t nextID = 1;
  base::Clock* clock = &base::realClock();
  base::Duration quiet = std::chrono::seconds(3);
  base::Duration cap = std::chrono::seconds(60);
};

Bursts& bursts() {
  static Bursts* b = new Bursts;
  return *b;
}

// The format is checked only at run time; a bad one is printed as it stands with the argument
// after it, so the line is not lost.
std::string formatOne(const std::string& f, const std::string& arg) {
  try {
    return fmt::format(fmt::runtime(f), arg);
  } catch (const fmt::format_error&) {
    return f + " " + arg;
  }
}

std::string formatCount(const std::string& f, int64_t n) {
  try {
    return fmt::format(fmt::runtime(f), n);
  } catch (const fmt::format_error&) {
    return f + " " + std::to_string(n);
  }
}

// Takes the entry out under the lock and logs it afterwards. When a timer and an explicit flush
// race, the one that finds the entry logs it and the other returns. An onlyID of 0 accepts any
// burst under the key.
void flushBurst(const std::string& key, uint64_t onlyID) {
  Pending b;
  {
    auto& bs = bursts();
    std::lock_guard lk(bs.mu);
    auto it = bs.table.find(key);
    if (it == bs.table.end()) return;
    if (onlyID != 0 && it->second.id != onlyID) return;  // a later burst under the same key
    b = std::move(it->second);
    bs.table.erase(it);
  }
  if (b.timer) b.timer->stop();
  // Makes emit see the burst's owner instead of the flushing thread's. b holds that owner and is
  // declared first, so it outlives the scope.
  base::LogOwnerScope scope(b.owner.get());
  std::string text;
  if (b.count == 1) {
    text = formatOne(b.one, b.items.empty() ? "" : b.items[0]);
  } else {
    // Five repeats with the items a, b, c, d, e give the count line with 5, a row each for a, b
    // and c, and "…and 2 more".
    text = formatCount(b.many, b.count);
    for (auto& item : b.items) text += "\n" + dim("· ") + item;
    if (b.count > int64_t(b.items.size()))
      text += "\n" + dim(fmt::format("· …and {} more", b.count - int64_t(b.items.size())));
  }
  detail::emit(b.warn ? detail::Level::Warn : detail::Level::Info, b.system, std::move(text), false);
}

// The table's key of an owner's burst: each owner's repeats fold apart (a pending burst holds
// its owner, so that no other takes its address meanwhile).
std::string burstKey(const base::LogOwner* owner, std::string_view key) {
  return fmt::format("{}\x1f{}", static_cast<const void*>(owner), key);
}

void addBurst(std::string key, std::string one, std::string many, std::string item, bool warn, const Here& here) {
  auto& bs = bursts();
  // Worked out here because it reads the calling thread's Frames, which a timer's thread does not
  // have.
  std::string system = detail::systemOf(here.loc);
  key = burstKey(base::logOwner(), key);
  std::lock_guard lk(bs.mu);
  auto now = bs.clock->mono();
  auto it = bs.table.find(key);
  if (it != bs.table.end()) {
    // Each repeat pushes the flush back, but not past the cap. With 3 s and 60 s, a repeat 56 s
    // after the first resets the timer to fire at 59 s; one at 57 s gives 57 + 3 = 60, not below
    // 60, so the timer keeps its earlier deadline.
    if ((now - it->second.first) + bs.quiet < bs.cap) it->second.timer->reset(bs.quiet);
  } else {
    // The first repeat fixes the wording, level and system; later ones add only to the count and
    // the items.
    Pending p;
    p.id = bs.nextID++;
    p.owner = base::heldLogOwner();
    p.warn = warn;
    p.system = std::move(system);
    p.one = std::move(one);
    p.many = std::move(many);
    p.first = now;
    uint64_t id = p.id;
    // The callback locks mu, so even a timer that fires at once finds the entry already in the
    // table.
    p.timer = bs.clock->afterFunc(bs.quiet, [key, id] { flushBurst(key, id); });
    it = bs.table.emplace(key, std::move(p)).first;
  }
  it->second.count++;
  if (it->second.items.size() < 3) it->second.items.push_back(std::move(item));
}

}  // namespace

namespace detail {

bool debugOn() { return st().debug.load(); }

std::string systemOf(const std::source_location& loc) {
  std::vector<std::string_view> files;
  files.push_back(loc.file_name());
  // The call site comes first, then this thread's Frames from the innermost out.
  for (auto it = tlFrames.rbegin(); it != tlFrames.rend(); ++it) files.push_back(it->file_name());
  return systemFor(files);
}

std::string systemFor(const std::vector<std::string_view>& files) {
  std::string_view remembered;
  int walked = 0;
  for (auto& f : files) {
    if (++walked > 24) break;
    auto [dir, base] = dirAndBase(f);
    // These folders say nothing about who is calling, so the walk passes over them.
    if (dir == "console" || dir == "ff") continue;
    auto d = dirTable().find(dir);
    if (d != dirTable().end()) {
      // The innermost library wins among libraries, but the walk goes on. A line from a "norm"
      // file is "encode" by itself, and "playback" when a Frame in the server's "direct" file
      // stands above it.
      if (remembered.empty()) remembered = d->second;
      continue;
    }
    auto ft = fileTable().find(base);
    if (ft == fileTable().end() && dir == "server") {
      // A room's file that the table does not name by room reads by its own base name.
      size_t cut = base.find('/');
      if (cut != std::string_view::npos) ft = fileTable().find(base.substr(cut + 1));
    }
    if (ft != fileTable().end()) return std::string(ft->second);
    // A file in neither table ends the walk: the remembered library decides, or "server" if there
    // was none.
    break;
  }
  return remembered.empty() ? "server" : std::string(remembered);
}

void emit(Level lvl, std::string system, std::string msg, bool opensBlock) {
  auto& s = st();
  auto lines = splitLines(std::move(msg));
  Record r;
  r.T = base::unixMillis(s.now());
  r.level = levelWord(lvl);
  r.system = std::move(system);
  r.msg = lines.empty() ? "" : lines[0];
  if (lines.size() > 1) r.more.assign(lines.begin() + 1, lines.end());

  base::LogOwner* owner = base::logOwner();
  std::unique_lock lk(s.lineMu);
  std::string body = tagOf(lvl) + joinIndented(lines) + "\n";
  // Holds ordinary lines of any thread, the block's own included; lines that open a block are
  // written at once.
  if (s.depth > 0 && !opensBlock && s.held.size() < kMaxHeld) {
    s.held.push_back(s.stamp() + body);
  } else {
    s.enqueue(s.terminal(s.stamp() + body));
  }
  if (opensBlock) {
    s.depth++;
    // The outermost begin keeps its record back for endBlock to publish, and holds the owner so
    // that it still exists by then.
    if (!s.blockRecord) {
      s.blockRecord = std::move(r);
      s.blockOwner = base::heldLogOwner();
      return;
    }
  }
  lk.unlock();
  s.publish(std::move(r), owner);
}

void endBlock(std::string text, bool hasText) {
  auto& s = st();
  std::unique_lock lk(s.lineMu);
  if (hasText) {
    auto lines = splitLines(std::move(text));
    s.enqueue(s.terminal(s.stamp() + joinIndented(lines) + "\n"));
    // The closing text of a nested block joins the outermost block's record too.
    if (s.blockRecord) s.blockRecord->more.insert(s.blockRecord->more.end(), lines.begin(), lines.end());
  }
  // An end without a begin leaves the depth at zero instead of going negative.
  s.depth = std::max(0, s.depth - 1);
  if (s.depth > 0) return;
  for (auto& h : s.held) s.enqueue(s.terminal(h));
  s.held.clear();
  auto rec = std::move(s.blockRecord);
  // A moved-from optional still holds a value; without the reset, the next begin would take the
  // block for open and not keep its own record.
  s.blockRecord.reset();
  auto owner = std::move(s.blockOwner);
  lk.unlock();
  // Published after the unlock, under the owner who opened the block, whichever thread closed it.
  if (rec) s.publish(std::move(*rec), owner.get());
}

void line(std::string text, const std::source_location& loc) {
  auto& s = st();
  std::string stripped = text.starts_with(kIndent) ? text.substr(kIndent.size()) : text;
  base::LogOwner* owner = base::logOwner();
  std::unique_lock lk(s.lineMu);
  // Written at once even while a block is open, so that details appear under their heading and not
  // among the held lines.
  s.enqueue(s.terminal(text + "\n"));
  // A line of the block's owner joins its record; another owner's stands on its own.
  if (s.blockRecord && s.blockOwner.get() == owner) {
    s.blockRecord->more.push_back(std::move(stripped));
    return;
  }
  lk.unlock();
  Record r;
  r.level = "info";
  r.system = systemOf(loc);
  r.msg = std::move(stripped);
  s.publish(std::move(r), owner);
}

}  // namespace detail

void end() { detail::endBlock("", false); }

void item(std::string_view label, std::string_view value, Here here) {
  detail::line(kIndent + row(label, value), here.loc);
}

void burst(std::string key, std::string one, std::string many, std::string item, Here here) {
  addBurst(std::move(key), std::move(one), std::move(many), std::move(item), false, here);
}

void burstWarn(std::string key, std::string one, std::string many, std::string item, Here here) {
  addBurst(std::move(key), std::move(one), std::move(many), std::move(item), true, here);
}

void flushBursts() {
  std::vector<std::string> keys;
  {
    auto& bs = bursts();
    std::lock_guard lk(bs.mu);
    // Keys are copied first because flushBurst locks mu itself and erases from the table. A burst
    // that starts during the loop may stay behind.
    for (auto& [k, v] : bs.table) keys.push_back(k);
  }
  for (auto& k : keys) flushBurst(k, 0);
}

void flushBursts(const Outlet& outlet) {
  std::vector<std::string> keys;
  {
    auto& bs = bursts();
    std::lock_guard lk(bs.mu);
    for (auto& [k, v] : bs.table)
      if (!v.owner || v.owner.get() == &outlet) keys.push_back(k);
  }
  for (auto& k : keys) flushBurst(k, 0);
}

// Examples: 850 ms, "12.3 s", 125 s as "2 min 05 s", and 3 hours 7 minutes as "3 h 07". Apart from
// the seconds with a decimal, the parts are cut off, not rounded.
std::string duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
  if (d < seconds(60)) return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
  if (d < hours(1)) {
    auto m = duration_cast<minutes>(d);
    auto s = duration_cast<seconds>(d - m);
    return fmt::format("{} min {:02} s", m.count(), s.count());
  }
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  return fmt::format("{} h {:02}", h.count(), m.count());
}

// Steps are 1000, not 1024, with one decimal below 10 of a unit above bytes: 1500 gives "1.5 KB",
// 12345 gives "12 KB". Beyond PB the number just grows.
std::string bytes(int64_t n) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double v = double(n);
  int u = 0;
  while (v >= 1000 && u < 5) {
    v /= 1000;
    ++u;
  }
  if (v < 10 && u > 0) return fmt::format("{:.1f} {}", v, units[u]);
  return fmt::format("{:.0f} {}", v, units[u]);
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string row(std::string_view label, std::string_view value) {
  // Values line up for labels up to 31 long: "Port" gets 34 - 4 = 30 dots. Longer labels keep
  // three dots and push the value right.
  int64_t dots = std::max<int64_t>(3, 34 - int64_t(base::runeCount(label)));
  std::string leader;
  for (int64_t i = 0; i < dots; ++i) leader += '.';
  return fmt::format("{} {} {}", label, dim(leader), value);
}

namespace {
// The closing code resets all attributes, so an outer colour does not resume after a painted part
// inside it. Empty text gets no codes.
std::string paint(int code, std::string_view s) {
  if (s.empty()) return "";
  return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
}
}  // namespace

// These helpers add codes whatever the colour switch says; State::terminal takes them out on the
// way to the output.
std::string bold(std::string_view s) { return paint(1, s); }
std::string dim(std::string_view s) { return paint(2, s); }
std::string red(std::string_view s) { return paint(31, s); }
std::string green(std::string_view s) { return paint(32, s); }
std::string yellow(std::string_view s) { return paint(33, s); }
std::string cyan(std::string_view s) { return paint(36, s); }

// The target shows up only in records, since terminal() removes the markers. It must contain no
// ESC, which stripMarks takes for the end of the target.
std::string link(std::string_view target, std::string_view text) {
  return fmt::format("\x1b]8;;{}\x1b\\{}\x1b]8;;\x1b\\", target, text);
}

std::string plain(std::string_view s) { return stripMarks(s, false); }

bool debug() { return st().debug.load(); }
void setDebug(bool on) { st().debug = on; }

void setSink(Sink sink) {
  auto& s = st();
  std::lock_guard lk(s.sinkMu);
  s.sink = std::move(sink);
  // Also runs when the sink is cleared; waiting records then go to the outlet opened last, if
  // there is one.
  s.flushEarly();
}

void Outlet::open(Sink sink) {
  auto& s = st();
  std::lock_guard lk(s.sinkMu);
  // An outlet opens once: a second open, or one after close, changes nothing.
  if (phase_ != Phase::Made) return;
  OutletAccess::set(*this, Phase::Open, std::move(sink));
  s.open.push_back(this);
  s.flushEarly();
}

void Outlet::close() {
  auto& s = st();
  Sink gone;  // freed after the lock: what it holds (the journal) may log as it goes
  std::lock_guard lk(s.sinkMu);
  std::erase(s.open, this);
  // Moved out first, so that set() does not destroy the old sink under the lock.
  gone = std::move(sink_);
  OutletAccess::set(*this, Phase::Closed, nullptr);
}

// Takes the outlet off State::open, which holds plain pointers. Closing twice does no harm.
Outlet::~Outlet() { close(); }

void setOutput(Output out) {
  // Gives the queued lines a chance to reach the old output; what is still queued after the 2 s
  // goes to the new one.
  flush();
  auto& s = st();
  std::lock_guard l1(s.lineMu);
  std::lock_guard l2(s.writeMu);
  s.output = std::move(out);
  s.color = false;
}

void flush() {
  auto& s = st();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (s.pending.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::function<void(std::string_view)> writer(std::vector<std::string> drop) {
  // The owner is captured when the sink is made and kept alive by it. One write becomes one
  // message, its further lines indented. An empty drop text would match, and so drop, every write.
  return [drop = std::move(drop), owner = base::heldLogOwner()](std::string_view p) {
    std::string text(p);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (auto& d : drop)
      if (text.find(d) != std::string::npos) return;
    base::LogOwnerScope scope(owner.get());
    detail::emit(detail::Level::Info, "server", std::move(text), false);
  };
}

// Frames form a stack per thread: each must be destroyed on the thread that made it, in reverse
// order, because the destructor simply removes the last one.
Frame::Frame(std::source_location loc) { tlFrames.push_back(loc); }
Frame::~Frame() { tlFrames.pop_back(); }

void setClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  auto& s = st();
  std::lock_guard lk(s.clockMu);
  s.clock = std::move(now);
}

void setColorForTest(bool on) { st().color = on; }

void setBurstClockForTest(base::Clock* clock) {
  auto& bs = bursts();
  std::lock_guard lk(bs.mu);
  // Best set with no burst pending: a pending one keeps its old timer and start time, which would
  // then be compared with the new clock.
  bs.clock = clock ? clock : &base::realClock();
}

void resetDayForTest() {
  auto& s = st();
  std::lock_guard lk(s.lineMu);
  s.lastDay.clear();
}

}  // namespace brindel::console
