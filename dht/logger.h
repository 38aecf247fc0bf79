// The node's debug log: an interface with three levels, formatted only when a logger that
// wants the lines is installed, so the default (the null logger) costs nothing per packet.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dht {

class DebugLogger {
 public:
  virtual ~DebugLogger() = default;
  // False: the lines are never formatted.
  virtual bool enabled() const { return true; }
  virtual void debug(std::string_view line) = 0;
  virtual void info(std::string_view line) = 0;
  virtual void error(std::string_view line) = 0;

  template <class... A>
  void debugf(fmt::format_string<A...> f, A&&... a) {
    if (enabled()) debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void infof(fmt::format_string<A...> f, A&&... a) {
    if (enabled()) info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void errorf(fmt::format_string<A...> f, A&&... a) {
    if (enabled()) error(fmt::format(f, std::forward<A>(a)...));
  }
};

// Discards everything.
class NullLogger final : public DebugLogger {
 public:
  bool enabled() const override { return false; }
  void debug(std::string_view) override {}
  void info(std::string_view) override {}
  void error(std::string_view) override {}
};

std::shared_ptr<DebugLogger> nullLogger();

// Bytes as lower-case hexadecimal digits (the logs' %x).
std::string hex(std::string_view bytes);

}  // namespace dht
