// Inside the retiring of a store: the stop hook of its job "evacuate", which installRetire
// registers.
#pragma once

#include "base/error.h"

namespace brindel::server {

class App;
struct Job;

namespace retire_impl {

// A failed "evacuate" records its reason as the store's retire_error and announces the store
// as failed on the event stream.
void stopped(App& a, const Job& job, const base::Error& err);

}  // namespace retire_impl

}  // namespace brindel::server
