// The two outside programs, ffmpeg and ffprobe: where they are, how every child of
// theirs is prepared, and the two ways the server runs ffmpeg (an encode with progress,
// an analysis that hands back its information lines), plus ffmpeg's listings. Every
// function taking a context works with the tools that context carries (toolsOf).
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/cmd.h"
#include "platform/process.h"

namespace brindel::ff {

// ---- where the programs are ----

struct ColorState;  // color.cpp: the colour repairs worked out, the stored-probe hook

// The outside programs of one App: where they are, what their listings said (each read once
// per ffmpeg path), the colour repairs worked out for its files, and the children started
// under it. The App holds one and its root context carries it (withTools), so every run
// made under that context finds them through toolsOf; two Apps never share theirs.
// Safe for concurrent use.
class Tools {
 public:
  Tools();
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // The program paths: the bare names "ffmpeg" and "ffprobe" (looked up on the PATH at each
  // start) until locate succeeds.
  std::string ffmpeg() const;
  std::string ffprobe() const;

  // Finds both programs: in the given folder (when not empty), then in the folder "ffmpeg"
  // beside the server's executable, then on the PATH. On an error neither path changes.
  base::Result<void> locate(std::string_view folder);

  // The children of every command made under a context that carries these tools.
  const std::shared_ptr<platform::ChildSet>& children() const { return children_; }
  // A context for runs that no caller waits on (the listings kept for every caller): never
  // ends, carries these tools.
  const base::Context& context() const { return ctx_; }

  struct Memos;  // tools.cpp: the listings and the version word
  Memos& memos() const { return *memos_; }
  ColorState& color() const { return *color_; }

 private:
  mutable std::mutex mu_;
  std::string ffmpeg_ = "ffmpeg";
  std::string ffprobe_ = "ffprobe";
  std::shared_ptr<platform::ChildSet> children_;
  std::shared_ptr<Memos> memos_;
  std::shared_ptr<ColorState> color_;
  base::Context ctx_;
};

// A child of ctx that carries the tools (and their children's set) to everything made from it.
base::Context withTools(const base::Context& ctx, std::shared_ptr<Tools> tools);
// The tools the context carries; outside any App (a context that carries none: programs of
// the tools' own tests, command-line helpers), the process's own, which are never located and
// find the bare names on the PATH.
Tools& toolsOf(const base::Context& ctx);

// The program paths of the context's tools.
std::string ffmpegPath(const base::Context& ctx);
std::string ffprobePath(const base::Context& ctx);

// ---- preparing children ----

// A child of ffmpeg or ffprobe, bound to the context, in a process group of its own, with
// BRINDEL_PID in its environment; every input is guarded (withInputGuard) and ffmpeg's
// inputs get their colour repairs. The caller attaches output and starts it.
Cmd command(const base::Context& ctx, const std::string& program, std::vector<std::string> args);

// Library files come from outside, torrents included: a file that is really a playlist or a
// concatenation script must not make ffmpeg read other files or addresses. The options put
// ahead of an input: its protocols ("file,pipe"; "http,https,tcp,tls" for an http(s) address)
// and, when ffmpeg's listing could be read, every demuxer but those that open further files
// or addresses (playlists, manifests, concatenation and session descriptions).
std::vector<std::string> inputGuard(const base::Context& ctx, std::string_view input);
// The arguments with the guard at the head of each input's options (just after the
// previous input; ffprobe without "-i": ahead of everything, for its last argument), except
// for inputs whose own options already name their protocols or read a lavfi graph, which
// the server writes itself.
std::vector<std::string> withInputGuard(const base::Context& ctx, std::vector<std::string> args, bool ffprobe);
// The demuxers this ffmpeg lists (each as listed, as "mov,mp4,m4a,3gp,3g2,mj2"); read once
// per ffmpeg path of the context's tools, empty when the listing cannot be read.
std::vector<std::string> demuxers(const base::Context& ctx);
std::vector<std::string> parseDemuxers(std::string_view text);

// Background levels: work somebody waits for (1) and work nobody waits for (2).
// The level is read from the very context these return; contexts derived from it read 0.
base::Context awaited(const base::Context& ctx);
base::Context background(const base::Context& ctx);
int levelOf(const base::Context& ctx);

// The command line as logged: the program's base name and the arguments, quoted for a
// shell where needed, with the value after "-headers" and bearer and `t` tokens hidden.
std::string shellLine(std::string_view program, const std::vector<std::string>& args);
// Replaces the token after "Bearer " and the value of a query parameter t by "<hidden>".
std::string hideSecrets(std::string_view s);

// ---- running ----

// Keeps the last 4096 bytes written to it; safe for concurrent writes.
class Tail {
 public:
  static constexpr size_t kKeep = 4096;
  size_t write(std::string_view b);
  std::string string() const;
  Writer writer();  // a Writer that feeds this Tail (which must outlive it)

 private:
  mutable std::mutex mu;
  std::string buf;
};

// Seconds of output written so far and the speed factor.
using ProgressFn = std::function<void(double seconds, double speed)>;

// Runs ffmpeg to completion ("-hide_banner -nostdin -loglevel error -y", progress options
// when a function is given, then args). A failure gives the context's error when the
// context ended, else "ffmpeg: <exit>: <last 4096 bytes of standard error>".
base::Result<void> run(const base::Context& ctx, std::vector<std::string> args, ProgressFn progress = {});

// Runs an analysis at log level "level+info" and gives its information lines (without
// their "[info] " marks) as one text, also on failure; warnings and errors explain a
// failure instead.
struct Analysis {
  std::string text;
  base::Result<void> status;
};
Analysis output(const base::Context& ctx, std::vector<std::string> args);

// Reads ffmpeg's "-progress" output and reports each block. `read` gives up to n bytes and
// 0 at the end. Lines longer than 64 KiB end the reports; the rest is read and dropped.
void parseProgress(const std::function<size_t(char*, size_t)>& read, const ProgressFn& fn);

// ---- listings ----

// The version word of ffmpeg ("5.1.9-0+deb12u1"), "unknown" when it cannot be run. The
// word is kept with the identity of the file it was read from (FFmpegIdentity) and answered
// again, without running ffmpeg, while the located file keeps that identity; DetectCaps
// always reads it afresh and renews what is kept. A run that the context ends gives
// "unknown" (the server's own callers pass its root context, so that a stop is not held up).
std::string version(const base::Context& ctx);
// The located ffmpeg file as a text that changes when the file is replaced or rewritten (its
// path, device and inode, size, and modification and change times); empty while the path is
// a bare name or the file cannot be read.
std::string ffmpegIdentity(const base::Context& ctx);
// Tells Version the word an earlier run of ffmpeg gave for the file of that identity (kept,
// say, from a previous start). An empty identity or word, or "unknown", is ignored.
void knowVersion(const base::Context& ctx, std::string file, std::string word);

struct Detected {
  std::string version;
  std::set<std::string> encoders;
  std::set<std::string> filters;
  std::set<std::string> hwAccels;
};
// All four listings, read afresh. A listing that the context ends gives nothing (an empty
// set, "unknown" for the version).
Detected detectCaps(const base::Context& ctx);
// Whether ffmpeg lists the encoder; the list is read once per ffmpeg path.
bool hasEncoder(const base::Context& ctx, std::string_view name);
// Whether ffmpeg lists the filter ("libvmaf" is missing from many builds); likewise.
bool hasFilter(const base::Context& ctx, std::string_view name);

// Whether ffmpeg's long help lists the option (without its dash: "readrate_initial_burst",
// which ffmpeg 5.1 lacks); likewise read once per ffmpeg path.
bool hasOption(const base::Context& ctx, std::string_view name);

// The parsers of the listings' texts.
std::set<std::string> parseOptions(std::string_view text);
std::set<std::string> parseEncoders(std::string_view text);
std::set<std::string> parseFilters(std::string_view text);
std::set<std::string> parseHWAccels(std::string_view text);
std::string parseVersion(std::string_view text);

}  // namespace brindel::ff
