// The engine's levelled log: every engine object logs through a named Logger whose
// records go to a handler. A session's objects log to the session's handler (its
// config's, or the process's handler current when it was made); what is made without a
// session (the engine's tests, benches and fuzz targets) logs to the process's handler,
// which setLogHandler replaces.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/clock.h"
#include "kelvo/error.h"

namespace kelvo {

// A record passes a logger or handler at level L when its level is L or lower.
enum class LogLevel : int { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"; "UNKNOWN" for any other value.
std::string_view logLevelName(LogLevel l);
// The terminal colour of a level, 0 for none.
int logLevelColor(LogLevel l);

struct LogRecord {
  std::string message;
  std::string loggerName;
  LogLevel level = LogLevel::Info;
  brindel::base::SysTime time;
  std::string filename = "???";  // the source file of the call, "???" when unknown
  int line = 0;
  std::string processName;
  int processID = 0;
};

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string format(const LogRecord& r) = 0;
};

// The engine's line: "%s %-8s [%s] %-8s %s" of local time, level, logger name,
// file:line and message.
class LineFormatter : public LogFormatter {
 public:
  std::string format(const LogRecord& r) override;
};

// A sink of records; must accept calls from many tasks at once.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void handle(const LogRecord& r) = 0;
  virtual void setFormatter(std::shared_ptr<LogFormatter> f) = 0;
  virtual void setLevel(LogLevel l) = 0;
  virtual Error close() = 0;
};

// Writes formatted lines to a stdio stream, whole lines under a lock, coloured on a terminal.
class StreamHandler : public LogHandler {
 public:
  explicit StreamHandler(std::FILE* out, LogLevel level = LogLevel::Info);
  void handle(const LogRecord& r) override;
  void setFormatter(std::shared_ptr<LogFormatter> f) override;
  void setLevel(LogLevel l) override;
  Error close() override;

 private:
  std::FILE* out_;
  bool color_;
  std::atomic<int> level_;
  std::atomic<std::shared_ptr<LogFormatter>> fmt_;
  std::mutex mu_;
};

// Makes h the process-wide handler after giving it the engine's formatter. Loggers made
// before keep the handler they were made with.
void setLogHandler(std::shared_ptr<LogHandler> h);
// The current process-wide handler.
std::shared_ptr<LogHandler> currentLogHandler();
// Lets the process-wide handler pass debug records too.
void setLogDebug();

namespace detail {

template <class T>
std::string operandText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    return v.message();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace detail

// The first operand of a plain or line form, capturing the call site.
struct LogOperand {
  template <class T>
  LogOperand(const T& v, std::source_location loc = std::source_location::current())
      : text(detail::operandText(v)), isText(std::is_convertible_v<const T&, std::string_view>), loc(loc) {}
  std::string text;
  bool isText;
  std::source_location loc;
};

// A format string of the f forms, capturing the call site.
template <class... Args>
struct LogFormat {
  template <class S>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())
      : fmt(s), loc(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// Raised by the Panic forms after logging.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  Logger(std::string name, std::shared_ptr<LogHandler> h);

#define KELVO_LOG_LEVEL(name, Lvl)                                                             \
  template <class... Args>                                                                     \
  void name(LogOperand first, const Args&... rest) {                                              \
    if (passes(Lvl)) emit(Lvl, first.loc, sprint(first, rest...));                            \
  }                                                                                            \
  template <class... Args>                                                                     \
  void name##f(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {                      \
    if (passes(Lvl)) emit(Lvl, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));       \
  }                                                                                            \
  template <class... Args>                                                                     \
  void name##ln(LogOperand first, const Args&... rest) {                                          \
    if (passes(Lvl)) emit(Lvl, first.loc, sprintln(first, rest...));                          \
  }
  KELVO_LOG_LEVEL(critical, LogLevel::Critical)
  KELVO_LOG_LEVEL(error, LogLevel::Error)
  KELVO_LOG_LEVEL(warning, LogLevel::Warning)
  KELVO_LOG_LEVEL(notice, LogLevel::Notice)
  KELVO_LOG_LEVEL(info, LogLevel::Info)
  KELVO_LOG_LEVEL(debug, LogLevel::Debug)
#undef KELVO_LOG_LEVEL

  // Log at level critical, then end the process with status 1.
  template <class... Args>
  [[noreturn]] void fatal(LogOperand first, const Args&... rest) {
    dieWith(first.loc, sprint(first, rest...));
  }
  template <class... Args>
  [[noreturn]] void fatalf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    dieWith(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void fatalln(LogOperand first, const Args&... rest) {
    dieWith(first.loc, sprintln(first, rest...));
  }
  // Log at level critical, then raise PanicError with the same text.
  template <class... Args>
  [[noreturn]] void panic(LogOperand first, const Args&... rest) {
    panicWith(first.loc, sprint(first, rest...));
  }
  template <class... Args>
  [[noreturn]] void panicf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    panicWith(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void panicln(LogOperand first, const Args&... rest) {
    panicWith(first.loc, sprintln(first, rest...));
  }

  // Call frames skipped above the caller when the record's file and line are taken. The
  // call site is captured where the logging operation is called, so only 0 is exact; a
  // wrapper that logs for its own caller passes the location it was given instead.
  void setCallDepth(int d) { depth_.store(d); }
  void setLogHandler(std::shared_ptr<LogHandler> h) { handler_.store(std::move(h)); }
  void setLevel(LogLevel l) { level_.store(static_cast<int>(l)); }
  const std::string& name() const { return name_; }

  // Logs a message made elsewhere, for wrappers.
  void log(LogLevel l, std::string msg, std::source_location loc = std::source_location::current()) {
    if (passes(l)) emit(l, loc, std::move(msg));
  }

 private:
  bool passes(LogLevel l) const { return static_cast<int>(l) <= level_.load(std::memory_order_relaxed); }
  void emit(LogLevel l, const std::source_location& loc, std::string msg);
  [[noreturn]] void dieWith(const std::source_location& loc, std::string msg);
  [[noreturn]] void panicWith(const std::source_location& loc, std::string msg);

  template <class... Args>
  static std::string sprint(const LogOperand& first, const Args&... rest) {
    std::string out = first.text;
    bool prevText = first.isText;
    (appendSprint(out, prevText, rest), ...);
    (void)prevText;
    return out;
  }
  template <class T>
  static void appendSprint(std::string& out, bool& prevText, const T& v) {
    bool isText = std::is_convertible_v<const T&, std::string_view>;
    if (!prevText && !isText) out += ' ';
    out += detail::operandText(v);
    prevText = isText;
  }
  template <class... Args>
  static std::string sprintln(const LogOperand& first, const Args&... rest) {
    std::string out = first.text;
    ((out += ' ', out += detail::operandText(rest)), ...);
    out += '\n';
    return out;
  }

  std::string name_;
  std::atomic<int> level_{static_cast<int>(LogLevel::Debug)};
  std::atomic<std::shared_ptr<LogHandler>> handler_;
  std::atomic<int> depth_{0};
};

// A logger of that name at level debug, writing to the process-wide handler current now.
std::shared_ptr<Logger> makeLogger(std::string name);
// A logger of that name at level debug, writing to h; a null h is the process-wide handler
// current now.
std::shared_ptr<Logger> makeLogger(std::string name, std::shared_ptr<LogHandler> h);

}  // namespace kelvo
