// The layers that other rooms put into the handler chain, kept with the App (App::chain, made
// with it) and read by the chain that assembly/server.cpp builds.
#pragma once

#include <functional>

#include "http/writer.h"

namespace brindel::server {

class App;

// The layers other subsystems put into the chain, each passed the next handler.
// The chain calls them when set: the request profiler (outermost inside the busy item)
// and the session lookup (just before the dispatcher).
struct ChainHooks {
  std::function<http::Handler(http::Handler)> profiler;
  std::function<http::Handler(http::Handler)> withUser;
  // Refuses acquisition routes while acquisitions are off (true: refuse).
  std::function<bool(const http::Request&)> acquisitionsOff;
};
// The App's layers (made with the App); set them before Handler builds the chain.
ChainHooks& chainHooks(App& app);

}  // namespace brindel::server
