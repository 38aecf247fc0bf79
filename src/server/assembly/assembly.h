// The server put together from every room: New builds it from a Config through each room's
// install function, Start starts its background tasks and loops, Stop and Close end it in
// their order (assembly/new.cpp). The process entries, the tests and the benches call these;
// no room of the server does (this room stands above all of them).
//
// Threads: New, Start and Close run on the caller's thread, one after the other; Stop may run
// on any thread once New has returned.
#pragma once

#include <memory>

#include "base/error.h"
#include "server/core/app.h"

namespace brindel::server {

// Builds the server: folders, journal, ffmpeg, database and migrations, settings, secret,
// then runs the install function of every concern in the order of the list in
// assembly/new.cpp and stores the default encoding profile on an empty profile table. On
// error nothing stays open.
base::Result<std::unique_ptr<App>> makeNew(Config cfg);
// Prints the start summaries and starts every background task and loop.
void start(App& app);
// Cancels the root context and closes the event hub.
void stop(App& app);
// The stop after the HTTP server: waits for the loops (5 s), closes the database and the journal.
void close(App& app);

}  // namespace brindel::server
