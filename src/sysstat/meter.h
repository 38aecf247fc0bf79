// The system meter: how busy the machine's processors are, how busy the server's own process
// and the programs it started are, the machine's memory and theirs, and how busy the video
// chip is. Every figure but the memory is a share of time since the previous reading, so a
// reading compares this moment's counters with those kept from the last one.
//
// Threads: readings are serialised by the meter's lock, which is held for the whole of a
// reading, including the run of nvidia-smi (at most 2 s). gpuName is set by New and only read
// afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "platform/metrics.h"

namespace brindel::sysstat {

// One reading. Shares are percent; memory is bytes.
struct Reading {
  double cpu = 0;       // all processors busy (not clamped)
  double cpuSelf = 0;   // used by the server's process and its children, 0 to 100
  uint64_t mem = 0;     // machine memory in use
  uint64_t memTotal = 0;
  uint64_t memSelf = 0; // resident bytes of the server's process and its children
  double gpu = -1;      // video chip busy; −1 when not measured
};

// How the video chip is read. busy: percent now, −1 when it cannot be read; called under the
// meter's lock only.
class GpuMeter {
 public:
  virtual ~GpuMeter() = default;
  virtual double busy() = 0;
  virtual std::string name() const = 0;
};

// Where the meter looks: the process tree, the device tree, the process counted as the
// server, its clock (steady time for elapsed shares) and the processor count (0: the
// machine's). Tests point these at trees they write.
struct MeterOptions {
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  pid_t self = 0;  // 0: this process
  int cores = 0;
  base::Clock* clock = nullptr;  // none: the real clock
};

// Chooses how the video chip is read: nvidia-smi on the PATH, else the first card0…card9
// under <sysRoot>/class/drm of AMD (vendor 0x1002, with device/gpu_busy_percent) or Intel
// (0x8086, with an idle-residency counter); none when nothing matches.
std::unique_ptr<GpuMeter> findGPU(const std::string& sysRoot, base::Clock& clock);

class Meter {
 public:
  // Finds the video chip and takes one reading that it drops, so that the first reading a
  // caller takes already compares with counters.
  static std::unique_ptr<Meter> make(MeterOptions opts = {});

  Reading read();

  int cores() const { return cores_; }
  const std::string& gpuName() const { return gpuName_; }  // "NVIDIA", "Intel", "AMD" or empty

 private:
  explicit Meter(MeterOptions opts);

  std::mutex mu_;
  platform::Metrics metrics_;
  base::Clock* clock_;
  pid_t selfPid_;
  int cores_ = 1;
  base::MonoTime at_{};  // the previous reading; zero before the first
  bool hasAt_ = false;
  platform::CPUTimes sys_{};  // the machine counters last kept
  double cpu_ = 0;            // the machine share of the last reading in which time passed
  std::map<pid_t, double> self_;  // processor seconds of each process at the previous reading
  std::unique_ptr<GpuMeter> gpu_;
  std::string gpuName_;
};

}  // namespace brindel::sysstat
