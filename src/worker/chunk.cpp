#include "worker/chunk.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "ff/probe.h"
#include "norm/videoplan.h"

namespace brindel::worker {

namespace fs = std::filesystem;

base::Result<void> RunChunk(const base::Context& ctx, const wproto::Task& task, const std::string& source,
                            const norm::Args& inputArgs, const norm::Capabilities* caps, const std::string& lutDir,
                            const std::string& outDir, const norm::VideoProgress& progress) {
  if (!task.Probe.is_object())
    return base::fail(base::ErrorKind::Invalid, fmt::format("chunk {}: the task carries no probe", task.Index + 1));
  auto probe = ff::ParseProbe(base::dumpJSON(task.Probe));
  if (!probe) return std::unexpected(probe.error());
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) return base::fail(base::ErrorKind::IO, fmt::format("mkdir {}: {}", outDir, ec.message()));
  std::string hw = task.HWDecode && caps ? caps->HWDecode : "";
  norm::Analysis analysis = task.Analysis.value_or(norm::Analysis{});
  auto plan = norm::PlanVideo(source, *probe, analysis, task.Rungs, caps, task.Mode, lutDir, outDir, task.Trick,
                              task.Range, task.Signature.Encoders, inputArgs, hw);
  if (!plan) return std::unexpected(plan.error());
  return norm::RunVideo(ctx, *plan, progress, task.Range.End - task.Range.Start);
}

}  // namespace brindel::worker
