// Background loops, timed start-up steps and the busy items that a stop lists.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"

namespace brindel::server {

class App;

// Starts a loop: one run every period (the first one period after the call), until the
// root context ends. Runs never overlap; a crash in a run is logged and the loop goes on.
void every(App& app, base::Duration period, std::string name, std::function<void()> fn);

// Runs a start-up step; logs "Start: <name> took <d>" when it took over 1 s.
void timed(const std::string& name, const std::function<void()>& fn);

// Records a busy item, since the App clock's now; the returned release removes it (calling
// it again does nothing).
std::function<void()> hold(App& app, std::string what);

// Lists the busy items after the first wait, then every 5 s of the App's clock, until the
// stop function is called.
std::function<void()> reportWaits(App& app, base::Duration first);

}  // namespace brindel::server
