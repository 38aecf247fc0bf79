/*
 * Finds the ffmpeg and ffprobe programs, builds their command lines, runs them and reads what they
 * print. A Tools object holds the two paths, the child set and the kept listings, and travels in
 * the context; toolsOf falls back to one process-wide object when the context has none. locate has
 * to succeed before the paths are of use. command adds the input guard and the colour repairs, and
 * run and output start its result and turn the streams into progress, text or an error. Listings
 * bypass command; the demuxer, encoder, filter and option names read from them are kept per ffmpeg
 * path.
 */
#include "ff/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "base/text.h"
#include "console/console.h"
#include "ff/color.h"
#include "platform/process.h"

namespace brindel::ff {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace tools_impl {

// How to tell the administrator where ffmpeg can come from. This system reads no option
// or variable of its own for the folder: the programs are found on the PATH or in the
// folder "ffmpeg" beside the server.
constexpr std::string_view kFolderHint = "or put ffmpeg and ffprobe in a folder named ffmpeg beside the program";

// stat follows symbolic links, so a link to a program counts as the program. Permission to execute
// is not looked at.
bool isFileNotDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The listings time limit: a listing that hangs must not hold up start-up or the encoder
// cache's lock for ever.
constexpr auto kListingLimit = std::chrono::seconds(60);

// Runs the tools' ffmpeg with the listing arguments directly (no colour repairs, no
// BRINDEL_PID, no debug line) and gives its standard output. The parent carries the tools.
Result<std::string> listing(const Tools& tools, std::vector<std::string> args, const base::Context& parent) {
  auto [ctx, cancel] = base::withTimeout(parent, kListingLimit);
  Cmd cmd(ctx, tools.ffmpeg(), std::move(args));
  auto out = cmd.output();
  cancel();
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }
// RE2's \s: no vertical tab.
bool isRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits into views that point into `text`, which must outlive them. Empty lines in the middle are
// kept, but a final newline adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Matches "^\s*[<flags>]{lo,hi}\s+(\S+)" (and a following \s when needTrail) on one line.
std::optional<std::string> flaggedName(std::string_view l, std::string_view flags, size_t lo, size_t hi,
                                       bool needTrail) {
  // With " V....D libx264  H.264" and six flags wanted, one space is skipped, the run "V....D"
  // counts 6, and the next word "libx264" is the name.
  size_t i = 0;
  while (i < l.size() && isRE2Space(l[i])) ++i;
  size_t f = i;
  while (i < l.size() && flags.find(l[i]) != std::string_view::npos) ++i;
  size_t run = i - f;
  // The run is taken as long as it goes, so a run longer than `hi` refuses the line instead of
  // matching its first part.
  if (run < lo || run > hi) return std::nullopt;
  size_t s = i;
  while (i < l.size() && isRE2Space(l[i])) ++i;
  // The flags must end at white space: in "Encoders:" the letter after the E is no flag and no
  // space, so the heading is refused.
  if (i == s) return std::nullopt;
  size_t w = i;
  while (i < l.size() && !isRE2Space(l[i])) ++i;
  if (i == w) return std::nullopt;
  if (needTrail && i >= l.size()) return std::nullopt;
  return std::string(l.substr(w, i - w));
}

// A strict number: the whole (trimmed) text must be one.
std::optional<double> number(std::string_view s) {
  s = base::trimSpace(s);
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number followed by anything else is refused: for "1.5x" the conversion succeeds but stops
  // before the x, so p is not at the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The standard-error writer of Output: information lines into out, the rest into problems.
struct AnalysisLog {
  std::string out;
  Tail problems;
  // The unfinished last line, carried from one write to the next, since a block from the pipe can
  // end anywhere within a line.
  std::string line;

  // Files each complete line with its newline. The text is cut from `line` once, after the loop,
  // because the views handed to fileLine point into it. Writing "ab\ncd" files "ab\n" and leaves
  // "cd" for the next call.
  void write(std::string_view b) {
    line.append(b);
    size_t start = 0;
    for (;;) {
      size_t nl = line.find('\n', start);
      if (nl == std::string::npos) break;
      fileLine(std::string_view(line).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    line.erase(0, start);
  }
  // A problem mark anywhere in the line wins, even if "[info] " is there too. An information line
  // loses only its mark: "[x] [info] abc" becomes "[x] abc", the 7 being the length of "[info] ".
  // A line with no mark goes to `out` unchanged.
  void fileLine(std::string_view l) {
    for (std::string_view mark : {"[warning] ", "[error] ", "[fatal] ", "[panic] "}) {
      if (l.find(mark) != std::string_view::npos) {
        problems.write(l);
        return;
      }
    }
    size_t at = l.find("[info] ");
    if (at == std::string_view::npos) {
      out.append(l);
    } else {
      out.append(l.substr(0, at));
      out.append(l.substr(at + 7));
    }
  }
};

}  // namespace tools_impl

// ---- the tools ----

// A listing read once per ffmpeg path.
struct ListingMemo {
  std::mutex mu;
  // Absent until the first read, which sets it apart from a listing that was read and held no
  // names.
  std::optional<std::set<std::string>> names;
  std::string path;

  // The lock is held while `list` runs ffmpeg, so callers that arrive together wait for one run
  // instead of starting their own. `list` must not call back into the same memo, as the mutex is
  // not recursive.
  bool has(const Tools& tools, std::string_view name,
           const std::function<std::set<std::string>(const Tools&)>& list) {
    std::lock_guard lk(mu);
    auto now = tools.ffmpeg();
    if (!names || path != now) {
      names = list(tools);
      path = now;
    }
    return names->contains(std::string(name));
  }
};

// Each listing has a mutex of its own, so a slow read of one does not hold up a question about
// another.
struct Tools::Memos {
  // The demuxer listing, read once per ffmpeg path.
  std::mutex demuxersMu;
  std::vector<std::string> demuxers;
  std::string demuxersPath;
  bool demuxersRead = false;

  ListingMemo encoders, filters, options;

  // The version word last read, with the identity of the file it was read from.
  std::mutex versionMu;
  // Compared as a whole string with ffmpegIdentity's answer; the word is used only when the two
  // are equal.
  std::string versionFile;
  std::string versionWord;
};

// ctx_ is built from children_, and members are initialised in the order the class declares them,
// so children_ must stay declared before ctx_.
Tools::Tools()
    : children_(std::make_shared<platform::ChildSet>()),
      memos_(std::make_shared<Memos>()),
      color_(makeColorState()),
      ctx_(base::withValue(base::background(), children_)) {}

Tools::~Tools() = default;

// Gives a copy made under the lock, because locate may replace the path while another thread reads
// it.
std::string Tools::ffmpeg() const {
  std::lock_guard lk(mu_);
  return ffmpeg_;
}

std::string Tools::ffprobe() const {
  std::lock_guard lk(mu_);
  return ffprobe_;
}

base::Context withTools(const base::Context& ctx, std::shared_ptr<Tools> tools) {
  // Taken first, because `tools` is moved from in the next statement.
  auto children = tools->children();
  return base::withValue(ctx, std::move(tools), std::move(children));
}

// The reference is borrowed from the context or from the process-wide object. Keep the context
// alive for as long as the reference is used.
Tools& toolsOf(const base::Context& ctx) {
  if (auto t = ctx.value<Tools>()) return *t;
  static auto* outside = new Tools;  // never located; kept for the process's life
  return *outside;
}

std::string ffmpegPath(const base::Context& ctx) { return toolsOf(ctx).ffmpeg(); }
std::string ffprobePath(const base::Context& ctx) { return toolsOf(ctx).ffprobe(); }

// Tries the given folder, then the folder "ffmpeg" beside the running program, then the PATH. A
// folder counts only if it holds both programs, so a folder with ffmpeg alone is passed over. On
// failure the paths set earlier stay as they were.
Result<void> Tools::locate(std::string_view folder) {
  std::vector<std::string> candidates;
  if (!folder.empty()) candidates.emplace_back(folder);
  if (auto exe = platform::executablePath(); !exe.empty()) {
    // For a server at /opt/b/server this is /opt/b/ffmpeg, a folder in which a program also named
    // ffmpeg is then looked for.
    candidates.push_back((std::filesystem::path(exe).parent_path() / "ffmpeg").string());
  }
  auto set = [this](std::string a, std::string b) {
    std::lock_guard lk(mu_);
    ffmpeg_ = std::move(a);
    ffprobe_ = std::move(b);
  };
  for (auto& dir : candidates) {
    auto a = (std::filesystem::path(dir) / "ffmpeg").string();
    auto b = (std::filesystem::path(dir) / "ffprobe").string();
    if (tools_impl::isFileNotDir(a) && tools_impl::isFileNotDir(b)) {
      set(a, b);
      return {};
    }
  }
  auto a = platform::lookPath("ffmpeg");
  if (!a) {
    return base::failf(ErrorKind::NotFound,
                       "ffmpeg not found: install FFmpeg (brew install ffmpeg, winget install Gyan.FFmpeg, "
                       "apt install ffmpeg…) {}",
                       tools_impl::kFolderHint);
  }
  auto b = platform::lookPath("ffprobe");
  if (!b) {
    return base::failf(ErrorKind::NotFound, "ffprobe not found next to ffmpeg ({}): install a complete FFmpeg, {}",
                       *a, tools_impl::kFolderHint);
  }
  set(*a, *b);
  return {};
}

// ---- background levels ----
//
// The level table of command prefixes is empty on this platform, so a level changes no
// command. base::Context carries no values yet, so the level cannot travel with the
// context: Awaited and Background hand the context back and levelOf reads 0.

base::Context awaited(const base::Context& ctx) { return ctx; }
base::Context background(const base::Context& ctx) { return ctx; }
int levelOf(const base::Context&) { return 0; }

namespace tools_impl {
// Command prefixes by level; empty for every level here.
const std::vector<std::string>& lowerWith(int) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::vector<std::string> none;
  return none;
}
}  // namespace tools_impl

// ---- command lines ----

std::string hideSecrets(std::string_view s) {
  // A hidden value ends at white space, an ampersand or a quote, so what follows it stays
  // readable: "a?t=abc&x=1" becomes "a?t=<hidden>&x=1". The quotes matter for shellLine, which
  // passes text it has already quoted.
  auto stop = [](char c) { return tools_impl::isRE2Space(c) || c == '&' || c == '\'' || c == '"'; };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t prefix = 0;
    if (s.substr(i).starts_with("Bearer ")) {
      prefix = 7;
    } else if ((s[i] == '?' || s[i] == '&') && s.substr(i + 1).starts_with("t=")) {
      // Counts the separator as well as "t=", so a name that merely ends in t, as in "?start=5",
      // is not taken for it.
      prefix = 3;
    }
    if (prefix > 0) {
      size_t j = i + prefix;
      while (j < s.size() && !stop(s[j])) ++j;
      // With nothing after the prefix there is nothing to hide, and the text is copied on
      // character by character.
      if (j > i + prefix) {
        out.append(s.substr(i, prefix));
        out += "<hidden>";
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Makes a line for people to read, and the command itself is never run from it. The program is cut
// to its file name, and arguments are quoted as a POSIX shell needs them.
std::string shellLine(std::string_view program, const std::vector<std::string>& args) {
  static constexpr std::string_view special = " '\"\\$`!*?[](){};&|<>#~";
  std::string line = std::filesystem::path(program).filename().string();
  bool hideNext = false;
  for (auto& a : args) {
    line += ' ';
    if (hideNext) {
      line += "<hidden>";
      hideNext = false;
      continue;
    }
    // The argument after "-headers" is replaced whole, because it can carry credentials in forms
    // that hideSecrets does not look for.
    hideNext = a == "-headers";
    // An empty argument needs its quotes too, or it would vanish from the line.
    if (a.empty() || a.find_first_of(special) != std::string::npos) {
      line += '\'';
      for (char c : a) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
        // added and a new quote opened: it's becomes 'it'\''s'.
        if (c == '\'') line += "'\\''";
        else line += c;
      }
      line += '\'';
    } else {
      line += a;
    }
  }
  return hideSecrets(line);
}

namespace tools_impl {

// Demuxers that open further files or addresses named inside the input.
bool opensOthers(std::string_view demuxer) {
  for (std::string_view n : {"hls", "dash", "concat", "imf", "sdp", "rtp", "rtsp", "sap", "webm_dash_manifest"}) {
    if (demuxer == n) return true;
  }
  return false;
}

// The options of the input that starts at `from` (just after the previous input) name its
// protocols, or make it a lavfi graph.
bool guardedAlready(const std::vector<std::string>& args, size_t from, size_t to) {
  // Looks at the half-open range [from, to). The value of "-f" must lie inside it too, so a
  // trailing "-f" is not read past the end.
  for (size_t j = from; j < to; ++j) {
    if (args[j] == "-protocol_whitelist") return true;
    if (args[j] == "-f" && j + 1 < to && args[j + 1] == "lavfi") return true;
  }
  return false;
}

}  // namespace tools_impl

std::vector<std::string> parseDemuxers(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : tools_impl::lines(text)) {
    // The legend line "D. = Demuxing supported" passes this test, but flaggedName drops it because
    // a dot and not a space follows the D. " D  matroska,webm  Matroska" gives "matroska,webm",
    // with the aliases still joined.
    if (!base::trimSpace(l).starts_with('D')) continue;  // header lines and muxers
    if (auto n = tools_impl::flaggedName(l, "DE", 1, 2, false)) out.push_back(*n);
  }
  return out;
}

std::vector<std::string> demuxers(const base::Context& ctx) {
  auto& tools = toolsOf(ctx);
  auto& m = tools.memos();
  std::lock_guard lk(m.demuxersMu);
  auto path = tools.ffmpeg();
  // The separate flag lets an empty list count as read. A changed path makes the list be read
  // again.
  if (!m.demuxersRead || m.demuxersPath != path) {
    auto out = tools_impl::listing(tools, {"-hide_banner", "-demuxers"}, tools.context());
    m.demuxers = out ? parseDemuxers(*out) : std::vector<std::string>{};
    m.demuxersPath = path;
    m.demuxersRead = true;
  }
  return m.demuxers;
}

// Builds the options for one input. The protocols follow from the kind of input: a web address
// gets the web protocols, with tcp and tls because http and https run over them, and anything else
// gets files and pipes.
std::vector<std::string> inputGuard(const base::Context& ctx, std::string_view input) {
  bool web = input.starts_with("http://") || input.starts_with("https://");
  std::vector<std::string> g = {"-protocol_whitelist", web ? "http,https,tcp,tls" : "file,pipe"};
  std::string formats;
  for (auto& d : demuxers(ctx)) {
    bool refused = false;
    // One entry may carry several names, as "matroska,webm" does, and it is refused as soon as one
    // of them opens others.
    for (auto name : base::split(d, ",")) refused = refused || tools_impl::opensOthers(name);
    if (refused) continue;
    if (!formats.empty()) formats += ',';
    formats += d;
  }
  if (!formats.empty()) g.insert(g.end(), {"-format_whitelist", std::move(formats)});
  return g;
}

// ffmpeg applies input options to the next "-i", so each input needs a guard of its own, placed
// where its options begin. For -ss 5 -i a -i b, one guard goes before "-ss" and another before the
// second "-i". An input whose options already name protocols, or make it a lavfi graph, is left as
// it is.
std::vector<std::string> withInputGuard(const base::Context& ctx, std::vector<std::string> args, bool ffprobe) {
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  size_t inputStart = 0;  // where the options of the current input begin in out
  bool any = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-i" && i + 1 < args.size()) {
      any = true;
      if (!tools_impl::guardedAlready(out, inputStart, out.size())) {
        // Reads the input's name before args[i + 1] is moved into `out` below.
        auto g = inputGuard(ctx, args[i + 1]);
        out.insert(out.begin() + std::ptrdiff_t(inputStart), g.begin(), g.end());
      }
      out.push_back(std::move(args[i]));
      out.push_back(std::move(args[i + 1]));
      ++i;
      // Options after this point belong to the next input, or to the output if no "-i" follows.
      inputStart = out.size();
      continue;
    }
    out.push_back(std::move(args[i]));
  }
  // ffprobe also takes its input without "-i"; the last argument is then read as the input, so
  // callers must put it last.
  if (ffprobe && !any && !out.empty() && !tools_impl::guardedAlready(out, 0, out.size())) {
    auto g = inputGuard(ctx, out.back());
    out.insert(out.begin(), g.begin(), g.end());
  }
  return out;
}

// Works on the arguments in a fixed order: input guard, colour repairs, log line, then the level's
// prefix. The program is compared with the tools' current paths, so callers should pass what
// ffmpegPath or ffprobePath gave; another program gets neither guard nor repairs.
Cmd command(const base::Context& ctx, const std::string& program, std::vector<std::string> args) {
  auto& tools = toolsOf(ctx);
  bool ffmpeg = program == tools.ffmpeg();
  if (ffmpeg || program == tools.ffprobe()) args = withInputGuard(ctx, std::move(args), !ffmpeg);
  if (ffmpeg) args = withColorFix(ctx, std::move(args));
  std::string run = program;
  std::vector<std::string> full;
  const auto& prefix = tools_impl::lowerWith(levelOf(ctx));
  if (!prefix.empty()) {
    // A prefix takes the program's place and the program becomes one of its arguments: with nice
    // -n 10, nice is run and gets -n, 10, the program and then `args`.
    run = prefix.front();
    full.assign(prefix.begin() + 1, prefix.end());
    full.push_back(program);
  }
  bool debug = console::debug();
  // Must be made before the next statement moves the strings out of `args`.
  std::string line = debug ? shellLine(program, args) : std::string();
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  Cmd cmd(ctx, run, std::move(full));
  cmd.waitDelay = std::chrono::seconds(5);
  cmd.env = platform::environWith("BRINDEL_PID", std::to_string(::getpid()));
  if (debug) console::debugf("{}", console::dim(line));
  return cmd;
}

// ---- tails and progress ----

size_t Tail::write(std::string_view b) {
  // Keeps only the last kKeep bytes, where the final error usually stands. The result is the full
  // size of `b` even when older bytes are dropped, so that the writer does not take it for a short
  // write.
  std::lock_guard lk(mu);
  buf.append(b);
  if (buf.size() > kKeep) buf.erase(0, buf.size() - kKeep);
  return b.size();
}

std::string Tail::string() const {
  std::lock_guard lk(mu);
  return buf;
}

// The writer holds a bare pointer to this Tail, which must outlive the command that uses it.
Writer Tail::writer() {
  return [this](std::string_view b) { write(b); };
}

// Reads key=value lines until `read` gives 0. Time and speed are only remembered; the "progress"
// line that closes each block of ffmpeg's report calls `fn`. out_time_us=2500000, speed=1.25x and
// progress=continue give fn(2.5, 1.25).
void parseProgress(const std::function<size_t(char*, size_t)>& read, const ProgressFn& fn) {
  constexpr size_t kMaxLine = 64 * 1024;
  double seconds = 0, speed = 0;
  std::string pending;
  char buf[8192];
  bool reporting = true;
  auto handle = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return;
    auto key = l.substr(0, eq);
    auto val = l.substr(eq + 1);
    if (key == "out_time_us") {
      // Microseconds. A value that is no number, such as "N/A", leaves the last known time in
      // place so that progress does not jump back to 0.
      if (auto v = tools_impl::number(val)) seconds = *v / 1e6;
    } else if (key == "speed") {
      auto t = base::trimSpace(val);
      if (!t.empty() && t.back() == 'x') t.remove_suffix(1);
      // Unlike the time, an unreadable speed becomes 0 and does not keep its last value.
      speed = tools_impl::number(t).value_or(0);
    } else if (key == "progress") {
      if (fn) fn(seconds, speed);
    }
  };
  for (;;) {
    size_t n = read(buf, sizeof buf);
    if (n == 0) break;
    if (!reporting) continue;  // drained so that ffmpeg never blocks on a full pipe
    pending.append(buf, n);
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // An overlong line ends the reporting for good, but reading goes on until the stream closes.
      if (nl - start > kMaxLine) {
        reporting = false;
        break;
      }
      handle(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    if (!reporting) {
      pending.clear();
      continue;
    }
    pending.erase(0, start);
    // The same limit for a line whose end has not arrived yet; without it `pending` would grow for
    // as long as no newline came.
    if (pending.size() > kMaxLine) {
      reporting = false;
      pending.clear();
    }
  }
  // The last line may come without a newline.
  if (reporting && !pending.empty()) handle(pending);
}

// ---- running ----

Result<void> run(const base::Context& ctx, std::vector<std::string> args, ProgressFn progress) {
  // "-nostdin" keeps ffmpeg from reading the server's standard input, and "-y" overwrites an
  // existing output file without asking.
  std::vector<std::string> full = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  // Progress takes over standard output, so `args` must not send media there when `progress` is
  // given.
  if (progress) full.insert(full.end(), {"-progress", "pipe:1", "-stats_period", "1"});
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // Declared before `cmd`, whose writer points to it, so that it is destroyed after `cmd`.
  Tail tail;
  Cmd cmd = command(ctx, ffmpegPath(ctx), std::move(full));
  cmd.standardErr = tail.writer();
  std::shared_ptr<platform::PipeReader> out;
  if (progress) {
    auto p = cmd.stdoutPipe();
    if (!p) return std::unexpected(p.error());
    out = *p;
  }
  if (auto r = cmd.start(); !r) return r;
  if (out) {
    // Blocks until ffmpeg closes its standard output, and only then is the process waited for.
    parseProgress(
        [&](char* b, size_t n) -> size_t {
          auto r = out->read(b, n);
          // A failed read is passed on as the end of the stream; wait then tells how the process
          // ended.
          return r ? *r : 0;
        },
        progress);
  }
  auto r = cmd.wait();
  if (r) return {};
  // A stopped context gives its own error, so that callers can tell a stop from a failure of
  // ffmpeg.
  if (ctx.done()) return std::unexpected(*ctx.err());
  return base::failf("ffmpeg: {}: {}", r.error().message(), hideSecrets(base::trimSpace(tail.string())));
}

Analysis output(const base::Context& ctx, std::vector<std::string> args) {
  // "level+info" makes ffmpeg put the level mark on its lines, which AnalysisLog sorts them by.
  std::vector<std::string> full = {"-hide_banner", "-nostdin", "-y", "-loglevel", "level+info"};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  tools_impl::AnalysisLog log;
  Cmd cmd = command(ctx, ffmpegPath(ctx), std::move(full));
  cmd.standardErr = [&log](std::string_view b) { log.write(b); };
  auto r = cmd.run();
  // Files a last line that came without its newline, which would otherwise stay in `log.line` and
  // be lost.
  if (!log.line.empty()) log.write("\n");
  Analysis a;
  // The text is handed over even when the run failed, with the failure in `status` beside it.
  a.text = std::move(log.out);
  if (!r) {
    if (ctx.done()) {
      a.status = std::unexpected(*ctx.err());
    } else {
      a.status = base::failf("ffmpeg: {}: {}", r.error().message(),
                             hideSecrets(base::trimSpace(log.problems.string())));
    }
  }
  return a;
}

// ---- listings ----

std::string parseVersion(std::string_view text) {
  auto first = text.substr(0, text.find('\n'));
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < first.size()) {
    while (i < first.size() && tools_impl::isSpace(first[i])) ++i;
    size_t s = i;
    while (i < first.size() && !tools_impl::isSpace(first[i])) ++i;
    if (i > s) words.push_back(first.substr(s, i - s));
  }
  if (words.size() >= 3) return std::string(words[2]);
  return std::string(base::trimSpace(first));
}

std::set<std::string> parseEncoders(std::string_view text) {
  std::set<std::string> out;
  for (auto l : tools_impl::lines(text)) {
    // Encoder lines carry exactly six flag columns, with a dot for a flag that is not set.
    if (auto n = tools_impl::flaggedName(l, "ABCDEFGHIJKLMNOPQRSTUVWXYZ.", 6, 6, false)) out.insert(*n);
  }
  return out;
}

std::set<std::string> parseFilters(std::string_view text) {
  std::set<std::string> out;
  for (auto l : tools_impl::lines(text)) {
    // Takes two or three flag columns, and wants white space after the name: ".. scale V->V" gives
    // "scale", while a line that ends at the name is left out.
    if (auto n = tools_impl::flaggedName(l, "TSC.", 2, 3, true)) out.insert(*n);
  }
  return out;
}

std::set<std::string> parseHWAccels(std::string_view text) {
  std::set<std::string> out;
  auto ls = tools_impl::lines(text);
  // Starts at 1 because the first line is the heading. Empty text gives no lines, so the loop does
  // not run.
  for (size_t i = 1; i < ls.size(); ++i) {
    auto t = base::trimSpace(ls[i]);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

namespace tools_impl {
std::string version(const base::Context& ctx) {
  auto& tools = toolsOf(ctx);
  // Taken before ffmpeg runs: if the file is replaced meanwhile, the word is kept under the old
  // identity, and the next version call finds a difference and reads again.
  std::string file = ffmpegIdentity(ctx);
  auto out = listing(tools, {"-hide_banner", "-version"}, ctx);
  // Nothing is kept on failure, so a later call tries again.
  if (!out) return "unknown";
  std::string word = parseVersion(*out);
  if (!file.empty()) {
    auto& m = tools.memos();
    std::lock_guard lk(m.versionMu);
    m.versionFile = std::move(file);
    m.versionWord = word;
  }
  return word;
}
}  // namespace tools_impl

// Joins path, device, inode, size and the modification and change times, so a replaced or
// rewritten program gives another string. The nanoseconds are padded to nine digits: 5 ns reads
// .000000005.
std::string ffmpegIdentity(const base::Context& ctx) {
  std::string path = ffmpegPath(ctx);
  struct stat st{};
  // A bare name without a slash would be looked up in the working directory, which need not be the
  // program that runs.
  if (path.find('/') == std::string::npos || ::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{} {}:{} {} {}.{:09} {}.{:09}", path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

void knowVersion(const base::Context& ctx, std::string file, std::string word) {
  // "unknown" is the word of a failed read; keeping it would stop version from asking ffmpeg
  // again.
  if (file.empty() || word.empty() || word == "unknown") return;
  auto& m = toolsOf(ctx).memos();
  std::lock_guard lk(m.versionMu);
  m.versionFile = std::move(file);
  m.versionWord = std::move(word);
}

// Asks ffmpeg only when the file's identity differs from the kept one. The inner block releases
// versionMu before tools_impl::version, which locks it too; holding it across the call would
// deadlock.
std::string version(const base::Context& ctx) {
  {
    std::string file = ffmpegIdentity(ctx);
    auto& m = toolsOf(ctx).memos();
    std::lock_guard lk(m.versionMu);
    if (!file.empty() && file == m.versionFile) return m.versionWord;
  }
  return tools_impl::version(ctx);
}

// Runs ffmpeg afresh four times in a row, under the caller's context and without the kept
// listings. With 60 seconds allowed for each, it can take about four minutes. A listing that fails
// leaves its set empty.
Detected detectCaps(const base::Context& ctx) {
  Detected d;
  auto& tools = toolsOf(ctx);
  d.version = tools_impl::version(ctx);
  if (auto out = tools_impl::listing(tools, {"-hide_banner", "-encoders"}, ctx)) d.encoders = parseEncoders(*out);
  if (auto out = tools_impl::listing(tools, {"-hide_banner", "-filters"}, ctx)) d.filters = parseFilters(*out);
  if (auto out = tools_impl::listing(tools, {"-hide_banner", "-hwaccels"}, ctx)) d.hwAccels = parseHWAccels(*out);
  return d;
}

// The kept listings run under the tools' own context: a caller's stop must not leave an
// empty listing behind for every later caller.
bool hasEncoder(const base::Context& ctx, std::string_view name) {
  auto& tools = toolsOf(ctx);
  // The first question for a path runs ffmpeg and waits for it; later ones only look in the set.
  return tools.memos().encoders.has(tools, name, [](const Tools& t) {
    auto out = tools_impl::listing(t, {"-hide_banner", "-encoders"}, t.context());
    return out ? parseEncoders(*out) : std::set<std::string>{};
  });
}

bool hasFilter(const base::Context& ctx, std::string_view name) {
  auto& tools = toolsOf(ctx);
  return tools.memos().filters.has(tools, name, [](const Tools& t) {
    auto out = tools_impl::listing(t, {"-hide_banner", "-filters"}, t.context());
    return out ? parseFilters(*out) : std::set<std::string>{};
  });
}

// `name` is given without its leading dash, as parseOptions stores it.
bool hasOption(const base::Context& ctx, std::string_view name) {
  auto& tools = toolsOf(ctx);
  return tools.memos().options.has(tools, name, [](const Tools& t) {
    auto out = tools_impl::listing(t, {"-hide_banner", "-h", "long"}, t.context());
    return out ? parseOptions(*out) : std::set<std::string>{};
  });
}

std::set<std::string> parseOptions(std::string_view text) {
  std::set<std::string> out;
  for (auto l : tools_impl::lines(text)) {
    // Options start in the first column, so indented text is passed over, as are dashes followed
    // by a space or another dash. The size test comes first because l[1] is read after it.
    if (l.size() < 2 || l[0] != '-' || l[1] == ' ' || l[1] == '-') continue;
    const auto stop = l.find_first_of(" \t", 1);
    // The search starts at 1, hence the minus 1 for the length: in "-ss time_off" the space is at
    // 3, which leaves the two characters "ss". A line without a space is taken to its end.
    out.emplace(l.substr(1, stop == std::string_view::npos ? std::string_view::npos : stop - 1));
  }
  return out;
}

}  // namespace brindel::ff
