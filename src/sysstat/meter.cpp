#include "sysstat/meter.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace brindel::sysstat {

namespace {

// Total and busy processor seconds: guest time is part of user and nice already, and idle
// and iowait are the processors' waiting.
struct BusyTotal {
  double total = 0, busy = 0;
};
BusyTotal busyTotalOf(const platform::CPUTimes& t) {
  BusyTotal b;
  b.total = t.user + t.system + t.nice + t.irq + t.softirq + t.steal + t.idle + t.iowait;
  b.busy = b.total - t.idle - t.iowait;
  return b;
}

}  // namespace

Meter::Meter(MeterOptions opts)
    : metrics_(opts.procRoot), clock_(opts.clock ? opts.clock : &base::realClock()),
      selfPid_(opts.self ? opts.self : ::getpid()) {
  int c = opts.cores > 0 ? opts.cores : int(std::thread::hardware_concurrency());
  cores_ = std::max(1, c);
}

std::unique_ptr<Meter> Meter::make(MeterOptions opts) {
  std::string sysRoot = opts.sysRoot;
  std::unique_ptr<Meter> m(new Meter(std::move(opts)));
  m->gpu_ = findGPU(sysRoot, *m->clock_);
  if (m->gpu_) m->gpuName_ = m->gpu_->name();
  (void)m->read();
  return m;
}

Reading Meter::read() {
  std::lock_guard lk(mu_);
  // 1. Elapsed steady time: a wall-clock jump neither inflates nor zeroes a share.
  base::MonoTime now = clock_->mono();
  double elapsed = hasAt_ ? std::chrono::duration<double>(now - at_).count() : 0;
  Reading r;

  // 2. The machine's processors; a failed query keeps the last good counters.
  if (auto t = metrics_.cpuTimes()) {
    BusyTotal fresh = busyTotalOf(*t), kept = busyTotalOf(sys_);
    if (!hasAt_) {
      sys_ = *t;
    } else if (fresh.total > kept.total) {
      cpu_ = (fresh.busy - kept.busy) * 100 / (fresh.total - kept.total);
      sys_ = *t;
    }
    r.cpu = cpu_;
  }

  // 3. The server's process and its children.
  std::vector<pid_t> procs;
  if (metrics_.process(selfPid_)) {
    procs.push_back(selfPid_);
    if (auto kids = metrics_.children(selfPid_)) procs.insert(procs.end(), kids->begin(), kids->end());
  }

  // 4. Their processor seconds since the last reading, and their memory. A process id seen
  // again with fewer seconds is a new process under a reused id: it adds nothing.
  std::map<pid_t, double> seen;
  double sum = 0;
  for (pid_t p : procs) {
    if (auto t = metrics_.times(p)) {
      double secs = t->user + t->system;
      seen[p] = secs;
      if (auto old = self_.find(p); old != self_.end()) {
        sum += std::max(0.0, secs - old->second);
      } else if (p != selfPid_ && hasAt_) {
        sum += std::min(secs, double(cores_) * elapsed);  // a child started since the last reading
      }
    }
    if (auto rss = metrics_.residentBytes(p)) r.memSelf += *rss;
  }

  // 5. The server's share, clamped.
  if (hasAt_ && elapsed > 0) r.cpuSelf = std::clamp(sum * 100 / (double(cores_) * elapsed), 0.0, 100.0);

  // 6. Processes that ended drop out.
  self_ = std::move(seen);

  // 7. The machine's memory.
  if (auto m = metrics_.memory()) {
    r.mem = m->used;
    r.memTotal = m->total;
  }

  // 8. The video chip.
  if (gpu_) r.gpu = gpu_->busy();

  // 9.
  at_ = now;
  hasAt_ = true;
  return r;
}

}  // namespace brindel::sysstat
