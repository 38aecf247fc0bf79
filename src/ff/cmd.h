// A child process prepared from a program and its arguments, bound to a context: when
// the context ends the child's whole process group is killed, and while it lives it is
// listed in the platform::ChildSet the context carries (its App's, see ff::withTools). Standard output and error
// go to writers (copied on a thread of the command), to pipes the caller reads, or
// nowhere. After the child has ended, or its context has, waiting for the output pipes to
// close lasts at most WaitDelay; then they are cut, so that a stray grandchild holding
// them open cannot hang the caller.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace brindel::ff {

using Writer = std::function<void(std::string_view)>;

// A finished run and what it wrote.
struct Captured {
  std::string text;
  base::Result<void> status;
};

class Cmd {
 public:
  Cmd(base::Context ctx, std::string path, std::vector<std::string> args);
  Cmd(Cmd&&) noexcept;
  Cmd& operator=(Cmd&&) = delete;
  ~Cmd();

  std::string path;               // the program run
  std::vector<std::string> args;  // its arguments, after the program
  // The child's whole environment; none gives it the server's.
  std::optional<std::vector<std::string>> env;
  std::string dir;
  Writer standardOut;  // unset: discarded (unless stdoutPipe is used)
  Writer standardErr;  // unset: discarded
  base::Duration waitDelay = std::chrono::seconds(5);

  // Pipes the caller uses instead of a writer; ask for them before start(). The standard
  // output pipe is read until it gives 0, then wait() is called.
  base::Result<std::shared_ptr<platform::PipeReader>> stdoutPipe();
  base::Result<std::shared_ptr<platform::PipeWriter>> stdinPipe();

  // Starts the child. A context that has already ended gives its error and starts nothing.
  base::Result<void> start();
  // Waits for the end of the child and of its output. An unsuccessful end gives the
  // context's error when the context killed it, else "exit status N" or "signal: killed".
  base::Result<void> wait();
  base::Result<void> run();
  // Runs to the end, gathering standard output (and, combined, standard error in the same
  // stream, in the order written).
  Captured output();
  Captured combinedOutput();

  const base::Context& context() const;
  pid_t pid() const;  // 0 before start
  std::optional<platform::ExitStatus> exitStatus() const;

  struct State;

 private:
  base::Context ctx_;
  std::shared_ptr<State> st_;
};

}  // namespace brindel::ff
