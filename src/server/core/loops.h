// Background loops, timed start-up steps and the busy items that a stop lists.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "server/core/app.h"

namespace brindel::server {

// Starts a loop: one run every period (the first one period after the call), until the
// root context ends. Runs never overlap; a crash in a run is logged and the loop goes on.
void every(App& app, base::Duration period, std::string name, std::function<void()> fn);

// Runs a start-up step; logs "Start: <name> took <d>" when it took over 1 s of clock's time.
void timed(const std::string& name, const std::function<void()>& fn, base::Clock& clock = base::realClock());

// Records a busy item, since the App clock's now; the returned release removes it (calling
// it again does nothing).
std::function<void()> hold(App& app, std::string what);

// A request's busy item for the life of this object (holdRequests): its record is linked
// into a shard of the App's busy list chosen by thread, and its text is made only when the
// list is read. The views must outlive the object; the App too.
class HeldRequest {
 public:
  HeldRequest(App& app, std::string_view method, std::string_view path, std::string_view peer, std::string ip);
  ~HeldRequest();
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

 private:
  BusyList::Shard& shard_;
  RequestHold node_;
};

// The busy items and the requests being served, oldest first.
std::vector<BusyItem> busyNow(BusyList& list);

// Lists the busy items after the first wait, then every 5 s of the App's clock, until the
// stop function is called.
std::function<void()> reportWaits(App& app, base::Duration first);

// Waits at most limit for the App's loops (its task group). When some still run, the threads
// are dumped into tmp/shutdown-<local time>.txt of the data folder and the busy items are
// logged with the dump's name ("Stopping without waiting any longer for: …").
void waitLoops(App& app, base::Duration limit);

}  // namespace brindel::server
