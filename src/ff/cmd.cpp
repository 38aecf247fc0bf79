/*
 * Runs a child process and carries its output to writers, under the control of a context. start()
 * makes the writers' pipes, spawns the child and only then starts one copying thread for each
 * writer; wait() reaps the child, gives the copies a bounded time to finish, joins them and
 * settles the result. What both share lives in State, held by shared_ptr, so that the context's
 * callback and its timer can reach it from elsewhere. A Cmd runs once: pipes are asked for before
 * start(), and output() and combinedOutput() are whole runs.
 */
#include "ff/cmd.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/chan.h"

namespace brindel::ff {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace cmd_impl {

// One output pipe copied into a writer on a thread of its own.
struct Copy {
  std::shared_ptr<platform::PipeReader> reader;
  Writer writer;
  std::thread thread;
  base::Signal done;
};

// Reads until the pipe ends, fails or is aborted, then fires done, by which wait() knows that the
// output is complete. Without a writer it keeps reading, since a child facing a full pipe would
// block.
void copyLoop(Copy* c) {
  char buf[16384];
  for (;;) {
    auto n = c->reader->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!c->writer) continue;
    try {
      c->writer(std::string_view(buf, *n));
    } catch (...) {
      c->writer = nullptr;  // a writer that failed gets nothing more; the pipe is still drained
    }
  }
  c->done.fire();
}

}  // namespace cmd_impl

struct Cmd::State {
  std::mutex mu;
  bool started = false;
  bool waited = false;
  bool combined = false;
  Result<void> result;
  std::unique_ptr<platform::Child> child;
  std::shared_ptr<platform::PipeReader> userOut;
  platform::Fd userOutWrite;
  std::shared_ptr<platform::PipeWriter> userIn;
  platform::Fd userInRead;
  std::vector<std::unique_ptr<cmd_impl::Copy>> copies;
  std::atomic<bool> killedByCtx{false};
  base::DoneCallback onDone;
  std::shared_ptr<base::Timer> cutTimer;
  base::Duration waitDelay{};

  void cutPipes() {
    for (auto& c : copies) c->reader->abort();
    if (userOut) userOut->abort();
  }
};

Cmd::Cmd(base::Context ctx, std::string path, std::vector<std::string> args)
    : path(std::move(path)), args(std::move(args)), ctx_(std::move(ctx)), st_(std::make_shared<State>()) {}

Cmd::Cmd(Cmd&&) noexcept = default;

Cmd::~Cmd() {
  if (!st_) return;
  // A Cmd dropped while its child runs kills it and reaps it here; without the wait() the copying
  // threads would still be joinable, and destroying a joinable thread ends the program.
  if (st_->started && !st_->waited) {
    st_->child->kill();
    wait();
  }
}

const base::Context& Cmd::context() const { return ctx_; }

pid_t Cmd::pid() const { return st_ && st_->child ? st_->child->pid() : 0; }

std::optional<platform::ExitStatus> Cmd::exitStatus() const {
  if (!st_ || !st_->child) return std::nullopt;
  return st_->child->status();
}

Result<std::shared_ptr<platform::PipeReader>> Cmd::stdoutPipe() {
  if (st_->started) return base::fail(ErrorKind::Invalid, "exec: stdoutPipe after start");
  if (st_->userOut) return base::fail(ErrorKind::Invalid, "exec: Stdout already set");
  auto p = platform::makePipe();
  if (!p) return std::unexpected(p.error());
  st_->userOut = std::make_shared<platform::PipeReader>(std::move(p->read));
  st_->userOutWrite = std::move(p->write);
  return st_->userOut;
}

Result<std::shared_ptr<platform::PipeWriter>> Cmd::stdinPipe() {
  if (st_->started) return base::fail(ErrorKind::Invalid, "exec: stdinPipe after start");
  if (st_->userIn) return base::fail(ErrorKind::Invalid, "exec: Stdin already set");
  auto p = platform::makePipe();
  if (!p) return std::unexpected(p.error());
  st_->userIn = std::make_shared<platform::PipeWriter>(std::move(p->write));
  st_->userInRead = std::move(p->read);
  return st_->userIn;
}

Result<void> Cmd::start() {
  auto& st = *st_;
  if (st.started) return base::fail(ErrorKind::Invalid, "exec: already started");
  if (ctx_.done()) return std::unexpected(*ctx_.err());

  platform::Fd outWrite, errWrite;
  auto copyInto = [&](Writer w, platform::Fd& childEnd) -> Result<void> {
    auto p = platform::makePipe();
    if (!p) return std::unexpected(p.error());
    auto c = std::make_unique<cmd_impl::Copy>();
    c->reader = std::make_shared<platform::PipeReader>(std::move(p->read));
    c->writer = std::move(w);
    childEnd = std::move(p->write);
    st.copies.push_back(std::move(c));
    return {};
  };

  platform::SpawnSpec spec;
  spec.program = path;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env;
  spec.dir = dir;
  spec.owner = ctx_.value<platform::ChildSet>();  // the children's set of the App it runs under
  spec.stdinFd = st.userInRead ? st.userInRead.get() : -1;
  if (st.userOutWrite) {
    spec.stdoutFd = st.userOutWrite.get();
  } else if (standardOut) {
    if (auto r = copyInto(standardOut, outWrite); !r) return r;
    spec.stdoutFd = outWrite.get();
  }
  if (st.combined) {
    // Both streams share one descriptor, which keeps their writes in the order made; stdoutFd must
    // be settled before this.
    spec.stderrFd = spec.stdoutFd;
  } else if (standardErr) {
    if (auto r = copyInto(standardErr, errWrite); !r) return r;
    spec.stderrFd = errWrite.get();
  }

  auto child = platform::spawn(spec);
  // The child holds its own copies of these ends now.
  st.userInRead.reset();
  // A write end left open here would keep the pipe from ever reaching its end, and its reader
  // would wait for it.
  st.userOutWrite.reset();
  outWrite.reset();
  errWrite.reset();
  if (!child) {
    // No thread has started yet, so the copies can simply be dropped.
    st.copies.clear();
    return std::unexpected(child.error());
  }
  st.child = std::move(*child);
  st.started = true;
  st.waitDelay = waitDelay;
  for (auto& c : st.copies) c->thread = std::thread(cmd_impl::copyLoop, c.get());

  // State owns this callback, so a strong pointer in it would keep State alive through itself.
  std::weak_ptr<State> weak = st_;
  st.onDone = ctx_.onDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    // Set before the kill, so that a wait() woken by the child's death already sees why it died.
    s->killedByCtx = true;
    s->child->kill();
    auto t = base::realClock().afterFunc(s->waitDelay, [s] { s->cutPipes(); });
    std::lock_guard lk(s->mu);
    s->cutTimer = std::move(t);
  });
  return {};
}

Result<void> Cmd::wait() {
  auto& st = *st_;
  if (!st.started) return base::fail(ErrorKind::Invalid, "exec: not started");
  if (st.waited) return st.result;
  auto status = st.child->wait();

  // One deadline for all copies: with 5 s and two pipes the whole wait is 5 s, not 10.
  auto deadline = std::chrono::steady_clock::now() + st.waitDelay;
  bool drained = true;
  for (auto& c : st.copies) {
    if (c->done.fired()) continue;
    auto left = deadline - std::chrono::steady_clock::now();
    // An empty context, as ctx_ may have ended already and would cut the wait short.
    if (left < base::Duration::zero() || !c->done.wait(base::Context(), left)) {
      drained = false;
      break;
    }
  }
  if (!drained) {
    // Something the child started still holds its output open: it goes with the child.
    st.child->killGroup();
    for (auto& c : st.copies) c->reader->abort();
  }
  for (auto& c : st.copies) {
    if (c->thread.joinable()) c->thread.join();
  }
  if (st.userOut) {
    auto r = st.userOut;
    base::realClock().afterFunc(st.waitDelay, [r] { r->abort(); });
  }
  st.onDone = base::DoneCallback();
  st.waited = true;

  // A child that ended well counts as a success even if the context ended meanwhile.
  if (status.ok()) {
    st.result = {};
  } else if (st.killedByCtx && ctx_.err()) {
    st.result = std::unexpected(*ctx_.err());
  } else {
    st.result = base::fail(ErrorKind::Other, status.text());
  }
  return st.result;
}

Result<void> Cmd::run() {
  if (auto r = start(); !r) return r;
  return wait();
}

Captured Cmd::output() {
  Captured c;
  standardOut = [&c](std::string_view b) { c.text.append(b); };
  c.status = run();
  // The writer refers to the local c, so it must not outlive this call.
  standardOut = nullptr;
  return c;
}

Captured Cmd::combinedOutput() {
  Captured c;
  st_->combined = true;
  standardOut = [&c](std::string_view b) { c.text.append(b); };
  c.status = run();
  standardOut = nullptr;
  return c;
}

}  // namespace brindel::ff
