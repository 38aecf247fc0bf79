// The acquisitions' console lines, under the name "tracking".
#pragma once

#include "console/console.h"

namespace brindel::server {

const console::Logger& trackingLog();

}  // namespace brindel::server
