// The reading check of a series: which numbering its files follow, judged folder by folder.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace brindel::server {

class App;

// The job "reading": judges each folder of the series' files and sends a clearly better
// reading back to identification once. Never fails.
base::Result<void> checkReading(const base::Context& ctx, App& app, int64_t series);

}  // namespace brindel::server
