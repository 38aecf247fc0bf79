// Process and machine figures read from the kernel's process file system: the processor
// times summed over all processors, a process, its child processes, their processor seconds
// and resident size, and the machine's memory and processor model. The root of the tree is a parameter, so that
// tests read a tree they wrote ("/proc" otherwise). Linux only.
//
// Threads: a Metrics holds only its root; every call reads the files anew and may run from
// any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::platform {

// The fields of a stat line "<pid> (<program name>) <state> <ppid> ..." that follow the
// program name, the state first. The name may hold spaces and parentheses, so the fields
// start after the line's last ')'; a line without one gives no fields.
std::vector<std::string_view> statFields(std::string_view line);

// Machine-wide processor counters, seconds summed over all processors. Guest times are part
// of user and nice already and are not kept apart.
struct CPUTimes {
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// User and system processor seconds of one process.
struct ProcTimes {
  double user = 0, system = 0;
};

struct MachineMemory {
  uint64_t used = 0;   // total minus what is available to new programs
  uint64_t total = 0;
};

class Metrics {
 public:
  explicit Metrics(std::string root = "/proc");

  // The "cpu" line of stat.
  base::Result<CPUTimes> cpuTimes() const;
  // Whether the process exists (its folder holds a stat file); the id when it does.
  base::Result<pid_t> process(pid_t pid) const;
  // The process's direct children: the children lists of all its threads, or, where the
  // kernel keeps no such lists, every process whose parent it is.
  base::Result<std::vector<pid_t>> children(pid_t pid) const;
  base::Result<ProcTimes> times(pid_t pid) const;
  // Resident bytes (statm's second field × the page size).
  base::Result<uint64_t> residentBytes(pid_t pid) const;
  // meminfo: MemTotal, and used = MemTotal − MemAvailable (MemFree where that is missing).
  base::Result<MachineMemory> memory() const;
  // cpuinfo: the value of the first "model name" line (the first processor's), white space
  // around it removed; empty when the file has none (some processors name no model).
  base::Result<std::string> cpuModel() const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  double tick_;      // seconds per clock tick
  uint64_t page_;    // bytes per page
};

}  // namespace brindel::platform
