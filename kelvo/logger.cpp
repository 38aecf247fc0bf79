/*
 * Turns a logging call into a record, the record into one line of text, and writes that line to a
 * stdio stream. Logger::emit fills in the record and calls the logger's handler on the calling
 * thread; StreamHandler drops what is above its level, has its formatter build the text and writes
 * it under a lock. The process-wide handler lives in one atomic box, from which makeLogger takes
 * it when it is given none. Handlers, formatters and levels are atomics, so they can be swapped
 * while other threads log.
 */
#include "kelvo/logger.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace kelvo {

namespace loggerimpl {

// A box is const once published: setLogHandler stores a new one, and whoever still holds the old
// box keeps its handler alive.
struct HandlerBox {
  std::shared_ptr<LogHandler> h;
};

// The box is a function-local static, so it is built on first use and a logger made during static
// initialisation already finds the stderr handler.
std::atomic<std::shared_ptr<const HandlerBox>>& currentBox() {
  static std::atomic<std::shared_ptr<const HandlerBox>> box = [] {
    auto h = std::make_shared<StreamHandler>(stderr, LogLevel::Info);
    h->setFormatter(std::make_shared<LineFormatter>());
    return std::make_shared<const HandlerBox>(HandlerBox{h});
  }();
  return box;
}

std::string baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const std::string& processName() {
  static const std::string name = baseName(program_invocation_name ? program_invocation_name : "");
  return name;
}

// The process's id, asked of the kernel once and again in a child after a fork, not for each
// record.
int processID() {
  // Zero means not asked yet. Two threads that both find it store the same id, so relaxed order is
  // enough.
  static std::atomic<int> pid{0};
  static std::once_flag forks;
  std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, [] { pid.store(0, std::memory_order_relaxed); }); });
  int p = pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = static_cast<int>(getpid());
    pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

}  // namespace loggerimpl

using namespace loggerimpl;

std::string_view logLevelName(LogLevel l) {
  switch (static_cast<int>(l)) {
    case 0: return "CRITICAL";
    case 1: return "ERROR";
    case 2: return "WARNING";
    case 3: return "NOTICE";
    case 4: return "INFO";
    case 5: return "DEBUG";
    default: return "UNKNOWN";
  }
}

// ANSI foreground codes: 35 magenta, 31 red, 33 yellow, 32 green, 34 blue. Info (4) has no case
// and gets 0, which StreamHandler prints plain.
int logLevelColor(LogLevel l) {
  switch (static_cast<int>(l)) {
    case 0: return 35;
    case 1: return 31;
    case 2: return 33;
    case 3: return 32;
    case 5: return 34;
    default: return 0;
  }
}

std::string LineFormatter::format(const LogRecord& r) {
  // The local time's text is kept per thread for the second it names: the lines of one second
  // (a session that opens a thousand torrents logs one for each) convert it once.
  thread_local time_t lastSecs = -1;
  thread_local char when[80];
  auto secs = std::chrono::system_clock::to_time_t(r.time);
  if (secs != lastSecs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    lastSecs = secs;
  }
  // Fills with blanks up to width, counted from offset from; longer text is kept whole. "INFO"
  // gets four blanks, "CRITICAL" none.
  auto pad = [](std::string& out, size_t from, size_t width) {
    if (out.size() - from < width) out.append(width - (out.size() - from), ' ');
  };
  std::string_view file = r.filename;
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, r.line);
  (void)ec;
  std::string out;
  out.reserve(48 + r.loggerName.size() + file.size() + r.message.size());
  out += when;
  out += ' ';
  size_t at = out.size();
  out += logLevelName(r.level);
  pad(out, at, 8);
  out += " [";
  out += r.loggerName;
  out += "] ";
  at = out.size();
  out += file;
  out += ':';
  out.append(digits, end);
  pad(out, at, 8);
  out += ' ';
  out += r.message;
  return out;
}

StreamHandler::StreamHandler(std::FILE* out, LogLevel level)
    : out_(out), color_(out && isatty(fileno(out))), level_(static_cast<int>(level)),
      fmt_(std::make_shared<LineFormatter>()) {}

void StreamHandler::handle(const LogRecord& r) {
  if (static_cast<int>(r.level) > level_.load()) return;
  // The loaded pointer keeps the formatter alive for this call, even if setFormatter replaces it
  // meanwhile.
  auto f = fmt_.load();
  std::string line = f ? f->format(r) : r.message;
  if (line.empty() || line.back() != '\n') line += '\n';
  int c = logLevelColor(r.level);
  if (color_ && c != 0) {
    // The newline comes off and is put back after the reset code, so the colour ends on its own
    // line. The step above guarantees there is one to remove.
    line.pop_back();
    line = fmt::format("\x1b[{}m{}\x1b[0m\n", c, line);
  }
  // Formatting is done before the lock is taken; only the write and flush are serialised.
  std::lock_guard lk(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void StreamHandler::setFormatter(std::shared_ptr<LogFormatter> f) { fmt_.store(std::move(f)); }
void StreamHandler::setLevel(LogLevel l) { level_.store(static_cast<int>(l)); }
Error StreamHandler::close() { return {}; }

// h must not be null: it is used before it is stored. The formatter is set first, so no logger
// gets the handler from the box without it.
void setLogHandler(std::shared_ptr<LogHandler> h) {
  h->setFormatter(std::make_shared<LineFormatter>());
  currentBox().store(std::make_shared<const HandlerBox>(HandlerBox{std::move(h)}));
}

std::shared_ptr<LogHandler> currentLogHandler() { return currentBox().load()->h; }

// Raises the level of the handler itself, so loggers already writing to it are affected too; a
// handler installed later has its own level.
void setLogDebug() { currentLogHandler()->setLevel(LogLevel::Debug); }

Logger::Logger(std::string name, std::shared_ptr<LogHandler> h) : name_(std::move(name)), handler_(std::move(h)) {}

std::shared_ptr<Logger> makeLogger(std::string name) {
  return std::make_shared<Logger>(std::move(name), currentLogHandler());
}

std::shared_ptr<Logger> makeLogger(std::string name, std::shared_ptr<LogHandler> h) {
  return std::make_shared<Logger>(std::move(name), h ? std::move(h) : currentLogHandler());
}

// Does not test the logger's level: the levelled calls do so beforehand, while the fatal and panic
// forms come here directly.
void Logger::emit(LogLevel l, const std::source_location& loc, std::string msg) {
  LogRecord r;
  r.message = std::move(msg);
  r.loggerName = name_;
  r.level = l;
  r.time = std::chrono::system_clock::now();
  if (loc.file_name() && *loc.file_name() && loc.line() > 0) {
    r.filename = loc.file_name();
    r.line = static_cast<int>(loc.line());
  }
  r.processName = processName();
  r.processID = processID();
  if (auto h = handler_.load()) h->handle(r);
}

void Logger::dieWith(const std::source_location& loc, std::string msg) {
  emit(LogLevel::Critical, loc, std::move(msg));
  std::exit(1);
}

// The message is copied into emit, not moved, because the exception needs it afterwards.
void Logger::panicWith(const std::source_location& loc, std::string msg) {
  emit(LogLevel::Critical, loc, msg);
  throw PanicError(msg);
}

}  // namespace kelvo
