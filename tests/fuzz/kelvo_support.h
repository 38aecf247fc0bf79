// Pieces the engine's fuzz targets share: the engine's log silenced, and the one-thread
// io_context they run their coroutines on.
#pragma once

#include <memory>

#include "kelvo/logger.h"

namespace kelvofuzz {

// Drops every record: an answer that makes the engine complain must not fill stderr.
class Silent final : public kelvo::logger::Handler {
 public:
  void Handle(const kelvo::logger::Record&) override {}
  void SetFormatter(std::shared_ptr<kelvo::logger::Formatter>) override {}
  void SetLevel(kelvo::logger::Level) override {}
  kelvo::Error Close() override { return {}; }
};

inline void silence() {
  static bool done = [] {
    kelvo::logger::SetHandler(std::make_shared<Silent>());
    return true;
  }();
  (void)done;
}

}  // namespace kelvofuzz
