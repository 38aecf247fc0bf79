// The process's one console: levelled, formatted lines on the terminal (or the log
// file the desktop shell points it at), each handed as one Record to a sink (the
// journal of the server whose task logged it: see Outlet). The system word of a line is
// derived from the calling code's source file, or given by a Logger. Callers never wait
// on a slow terminal.
//
// Formats are fmt-style ("New file: {}"); an argument is never read as a format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/logowner.h"

namespace brindel::console {

// One log record: number (set by the journal), Unix milliseconds, level word, system word,
// first line, further lines.
struct Record {
  int64_t N = 0;
  int64_t T = 0;
  std::string level;
  std::string system;
  std::string msg;
  std::vector<std::string> more;
  bool operator==(const Record&) const = default;
};

// A format string that also captures where it was written, so that the line's system can
// be derived from the calling code.
template <class... Args>
struct Fmt {
  fmt::format_string<Args...> str;
  std::source_location loc;
  template <class S>
  consteval Fmt(const S& s, std::source_location l = std::source_location::current()) : str(s), loc(l) {}
};
template <class... Args>
using FmtOf = Fmt<std::type_identity_t<Args>...>;

// A call site's location for functions that take no format (Item, Begin without args).
struct Here {
  std::source_location loc;
  Here(std::source_location l = std::source_location::current()) : loc(l) {}
};

namespace detail {
enum class Level { Debug, Info, Warn, Error };
void emit(Level lvl, std::string system, std::string msg, bool opensBlock);
std::string systemOf(const std::source_location& loc);
// The walk over source files, innermost first, that decides a system word.
std::string systemFor(const std::vector<std::string_view>& files);
void endBlock(std::string text, bool hasText);
void line(std::string text, const std::source_location& loc);
bool debugOn();
}  // namespace detail

template <class... Args>
void infof(FmtOf<Args...> f, Args&&... args) {
  detail::emit(detail::Level::Info, detail::systemOf(f.loc), fmt::format(f.str, std::forward<Args>(args)...), false);
}
template <class... Args>
void warnf(FmtOf<Args...> f, Args&&... args) {
  detail::emit(detail::Level::Warn, detail::systemOf(f.loc), fmt::format(f.str, std::forward<Args>(args)...), false);
}
template <class... Args>
void errorf(FmtOf<Args...> f, Args&&... args) {
  detail::emit(detail::Level::Error, detail::systemOf(f.loc), fmt::format(f.str, std::forward<Args>(args)...), false);
}
template <class... Args>
void debugf(FmtOf<Args...> f, Args&&... args) {
  if (!detail::debugOn()) return;
  detail::emit(detail::Level::Debug, detail::systemOf(f.loc), fmt::format(f.str, std::forward<Args>(args)...), false);
}

// Opens a block: its line is written at once; other tasks' lines are held until the
// outermost End. The block reaches the sink as one record.
template <class... Args>
void begin(FmtOf<Args...> f, Args&&... args) {
  detail::emit(detail::Level::Info, detail::systemOf(f.loc), fmt::format(f.str, std::forward<Args>(args)...), true);
}
// Closes the innermost block; an empty text prints nothing of its own.
void end();
template <class... Args>
void end(fmt::format_string<Args...> f, Args&&... args) {
  auto text = fmt::format(f, std::forward<Args>(args)...);
  bool has = !text.empty();
  detail::endBlock(std::move(text), has);
}
// A continuation line: 11 spaces and the text, no time, no tag.
template <class... Args>
void detailf(FmtOf<Args...> f, Args&&... args) {
  detail::line("           " + fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}
// Row(label, value) as a continuation line.
void item(std::string_view label, std::string_view value, Here here = {});

// Logs under a named system instead of the derived one.
struct Logger {
  std::string system;
  template <class... Args>
  void infof(fmt::format_string<Args...> f, Args&&... args) const {
    detail::emit(detail::Level::Info, system, fmt::format(f, std::forward<Args>(args)...), false);
  }
  template <class... Args>
  void warnf(fmt::format_string<Args...> f, Args&&... args) const {
    detail::emit(detail::Level::Warn, system, fmt::format(f, std::forward<Args>(args)...), false);
  }
  template <class... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) const {
    detail::emit(detail::Level::Error, system, fmt::format(f, std::forward<Args>(args)...), false);
  }
};

// Bursts: repeats of one kind of line folded into one. `one` takes the item, `many` the count.
// The repeats of one owner (base/logowner.h) fold apart from another's, and the folded line
// logs as that owner.
void burst(std::string key, std::string one, std::string many, std::string item, Here here = {});
void burstWarn(std::string key, std::string one, std::string many, std::string item, Here here = {});
void flushBursts();
class Outlet;
// The bursts of outlet's owner and those of no owner (the process's, which would otherwise
// outlast the server that stops: a server alone in its process journals them before its
// "Stopped", as it always did); other owners' bursts stay theirs.
void flushBursts(const Outlet& outlet);

// Text helpers.
std::string duration(std::chrono::nanoseconds d);
std::string bytes(int64_t n);
std::string plural(int64_t n, std::string_view one, std::string_view many);
std::string row(std::string_view label, std::string_view value);
std::string bold(std::string_view s);
std::string dim(std::string_view s);
std::string red(std::string_view s);
std::string green(std::string_view s);
std::string yellow(std::string_view s);
std::string cyan(std::string_view s);
std::string link(std::string_view target, std::string_view text);
std::string plain(std::string_view s);

// Switches and wiring.
bool debug();
void setDebug(bool on);
using Sink = std::function<void(const Record&)>;
// The sink that takes every line while set (a test's capture); none: the lines go to the
// outlets' sinks below.
void setSink(Sink sink);

// Where the lines of one owner come out: a server's journal. A line logged on a thread that
// runs a task of the outlet's owner (base::LogOwnerScope, which the App's tasks, loops, job
// lanes, timers and request handlers set) goes to the outlet's sink alone, so that two
// servers in one process each journal their own lines. A line of a thread without an owner
// (the process's start, a tool, a thread no server started) goes to the open outlet opened
// last, so that a server that closes leaves the others the process's lines; with none open,
// the lines are kept (up to a bound) for the next outlet or sink. Thread-safe. Made with
// std::make_shared: its App holds it, and so does every task that logs as it (one may
// outlive the App's stop).
class Outlet final : public base::LogOwner {
 public:
  Outlet() = default;
  ~Outlet() override;
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

  // From now on the owner's lines go to sink; until then they go as those of a thread
  // without an owner (the journal's own tasks start under the outlet made before it).
  void open(Sink sink);
  // No line reaches the sink after this returns (its journal may close); the owner's later
  // lines (a task that outlived the stop) reach no journal, only the terminal.
  void close();

 private:
  friend struct OutletAccess;
  enum class Phase { Made, Open, Closed };
  Phase phase_ = Phase::Made;  // under the console's sink lock
  Sink sink_;
};
// A byte sink for the console's output (a file); colours are turned off.
using Output = std::function<void(std::string_view)>;
void setOutput(Output out);
// Waits until queued lines reach the output, at most 2 s.
void flush();
// A byte sink that logs each write as one "info" line under "server", unless it contains
// one of the drop texts; the lines log as the owner of the code that made it, wherever the
// writes come from (a server's I/O threads).
std::function<void(std::string_view)> writer(std::vector<std::string> drop);

// A frame of the calling code, for deriving the system of lines logged by library code
// below it (the server's "direct" file calling the encoder logs as "playback").
// Construct one at the top of a server function that calls into a library.
class Frame {
 public:
  explicit Frame(std::source_location loc = std::source_location::current());
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
};

// For tests: the clock used for stamps and record times (nullptr restores the real one),
// and the colour switch.
void setClockForTest(std::function<std::chrono::system_clock::time_point()> now);
void setColorForTest(bool on);
// The clock whose timers fold bursts (nullptr restores the real one).
void setBurstClockForTest(base::Clock* clock);
// Forgets the day shown, so that the next line starts with a day separator.
void resetDayForTest();

}  // namespace brindel::console
