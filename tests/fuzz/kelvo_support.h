// Pieces the engine's fuzz targets share: the engine's log silenced, and the one-thread
// io_context they run their coroutines on.
#pragma once

#include <memory>

#include "kelvo/logger.h"

namespace kelvofuzz {

// Drops every record: an answer that makes the engine complain must not fill stderr.
class Silent final : public kelvo::logger::Handler {
 public:
  void handle(const kelvo::logger::Record&) override {}
  void setFormatter(std::shared_ptr<kelvo::logger::Formatter>) override {}
  void setLevel(kelvo::logger::Level) override {}
  kelvo::Error close() override { return {}; }
};

inline void silence() {
  static bool done = [] {
    kelvo::logger::setHandler(std::make_shared<Silent>());
    return true;
  }();
  (void)done;
}

}  // namespace kelvofuzz
