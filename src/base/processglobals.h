// What belongs to the process as a whole and is set up once in it, whichever server, session
// or test asks first: signal dispositions, and the libraries that start once per process.
// Everything else a server holds is its App's or its Runtime's (docs/shutdown.md).
#pragma once

namespace brindel::base {

// Writes to a closed socket or pipe give EPIPE instead of ending the process.
void ignoreBrokenPipes();

// Installs handler for sig (SA_RESTART), once per signal; later calls for the same signal
// keep the first handler.
void installSignalHandler(int sig, void (*handler)(int));

// In a child between fork and exec: every disposition back to its default and no signal
// blocked. Async-signal-safe.
void defaultSignalsInChild();

// libcurl's global set-up, before the first handle.
void startCurl();

// lwIP's core thread, started by tcpipInit (lwIP's tcpip_init, handed in so that only the
// tunnel links lwIP); returns once the core runs.
using TcpipInit = void (*)(void (*done)(void*), void* arg);
void startLwip(TcpipInit tcpipInit);

}  // namespace brindel::base
