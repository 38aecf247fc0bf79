// The console's records while a test runs: set as the sink on construction, dropped on
// destruction; each line "<level> <system> <message>".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"

namespace libtest {

class LogCapture {
 public:
  LogCapture() {
    brindel::console::setSink([this](const brindel::console::Record& r) {
      std::lock_guard lk(mu_);
      lines_.push_back(r.level + " " + r.system + " " + r.msg);
    });
  }
  ~LogCapture() { brindel::console::setSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that contain the text.
  std::vector<std::string> with(std::string_view text) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace libtest
