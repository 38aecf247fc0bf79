// The chunk runner: encodes one chunk of a pass from its Task, the same way on this machine
// and on a remote worker. The server runs it for the chunks this machine claims.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "norm/caps.h"
#include "norm/encoders.h"
#include "norm/videorun.h"
#include "wproto/messages.h"

namespace brindel::worker {

// Encodes the task's range of `source` (a path or a link ffmpeg reads) into `outDir`, created
// with its parents: one fragmented MP4 per rung, named as the pass's joined files are named,
// and the seek-thumbnail frames in its "trick" sub-folder. The task's probe must be set (a
// probe that does not decode is returned as the error); the signature's encoders fix the
// encoder of every rung; `inputArgs` go just before the source's input; the capabilities'
// chip decoder is used only when the task allows it. Blocks until ffmpeg ends; progress is the
// fraction of the range done and ffmpeg's speed.
base::Result<void> runChunk(const base::Context& ctx, const wproto::Task& task, const std::string& source,
                            const norm::Args& inputArgs, const norm::Capabilities* caps, const std::string& lutDir,
                            const std::string& outDir, const norm::VideoProgress& progress);

}  // namespace brindel::worker
