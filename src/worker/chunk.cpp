/*
 * Turns a chunk's Task into a video plan and runs it; the first step that fails ends the run with
 * its error.
 */
#include "worker/chunk.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "ff/probe.h"
#include "norm/videoplan.h"

namespace brindel::worker {

namespace fs = std::filesystem;

base::Result<void> runChunk(const base::Context& ctx, const wproto::Task& task, const std::string& source,
                            const norm::Args& inputArgs, const norm::Capabilities* caps, const std::string& lutDir,
                            const std::string& outDir, const norm::VideoProgress& progress) {
  // A stored spec has a null probe, so the caller must fill it in first. The message counts from
  // 1: index 0 is reported as chunk 1.
  if (!task.probe.is_object())
    return base::fail(base::ErrorKind::Invalid, fmt::format("chunk {}: the task carries no probe", task.index + 1));
  auto probe = ff::parseProbe(base::dumpJSON(task.probe));
  if (!probe) return std::unexpected(probe.error());
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) return base::fail(base::ErrorKind::IO, fmt::format("mkdir {}: {}", outDir, ec.message()));
  // Empty, meaning no chip decoder, unless the task allows one and capabilities were given.
  std::string hw = task.hwDecode && caps ? caps->hwDecode : "";
  norm::Analysis analysis = task.analysis.value_or(norm::Analysis{});
  auto plan = norm::planVideo(source, *probe, analysis, task.rungs, caps, task.mode, lutDir, outDir, task.trick,
                              task.range, task.signature.encoders, inputArgs, hw);
  if (!plan) return std::unexpected(plan.error());
  // The range's length in seconds goes along: 120 to 180 gives 60.
  return norm::runVideo(ctx, *plan, progress, task.range.end - task.range.start);
}

}  // namespace brindel::worker
