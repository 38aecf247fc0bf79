// One running instance per user: a lock file in a folder, and a local socket beside it
// through which a second start hands its command line to the running one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace brindel::platform {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  struct Outcome {
    // Set when this process holds the lock: it is the running instance.
    std::unique_ptr<SingleInstance> primary;
    // Set when another process holds it and was handed this start's arguments.
    bool forwarded = false;
  };

  // Takes the lock "<dir>/<name>.lock" (the folder is made when missing). When another
  // process holds it, sends args (program name first) and cwd through "<dir>/<name>.sock"
  // and waits until the other side has taken them (at most a few seconds).
  static base::Result<Outcome> acquire(const std::string& dir, const std::string& name,
                                       const std::vector<std::string>& args, const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later starts: fn runs on a thread of the instance for each one.
  void listen(OnSecond fn);

 private:
  SingleInstance() = default;
  void loop();

  Fd lock_;
  Fd sock_;
  Fd wake_;
  std::string sockPath_;
  OnSecond fn_;
  std::thread th_;
};

}  // namespace brindel::platform
