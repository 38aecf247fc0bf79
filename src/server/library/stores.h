// Stores: the folders, usually whole disks, that hold the renditions of the media (their
// stems) under media/{fp}/, with the mark file .brindel-store at the root that names the
// disk wherever it is mounted again. This file keeps the table `stores` and its view with
// free space and room, the cache of free space that lets idle disks sleep, the choice of the
// store for new output, adding a store (a known disk found at another path, a folder that
// already holds media, a second path to a known disk refused), the marks, the stem paths,
// moving files and the write-speed test, and the store routes.
//
// Threads: every function may be called from any task. The space cache's lock (in
// StoresState) is held only around the map, never while a disk or the database is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/disk.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// What a folder given as a new store offers to adopt.
struct Adoption {
  int media = 0;       // media folders found
  int copies = 0;      // left out when 0: of them, media that already have stems
  bool foreign = false;  // left out when false: the mark was written by another installation
  int64_t seen = 0;    // left out when 0: the mark's seen
  bool operator==(const Adoption&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Adoption& a);

struct Store {
  int64_t id = 0;
  std::string path;
  int64_t position = 0;
  int64_t maxSize = 0;  // bytes; 0: the whole disk
  int64_t room = 0;     // bytes the server may still write there
  bool enabled = true;
  int64_t free = 0;   // bytes available to the server on the volume (cached)
  int64_t total = 0;  // the volume's size (cached)
  int64_t used = 0;   // the sum of its stems' sizes
  bool full = false;
  bool online = false;
  bool active = false;  // the store new output goes to now (at most one)
  bool retiring = false;
  double progress = 0;  // of its evacuation job
  std::string retireError;
  std::optional<Adoption> adopt;  // only in the answer of addStore
  std::string moved;              // only in the answer of movedStore: the previous path
  std::string mark;               // stores.mark; not sent
};
void to_json(nlohmann::ordered_json& j, const Store& s);

// The mark file .brindel-store: {id, install (left out when empty), seen (left out when 0)}.
struct StoreMark {
  std::string id;
  std::string install;
  int64_t seen = 0;
  bool operator==(const StoreMark&) const = default;
};

// One entry of the space cache.
struct StoreSpace {
  int64_t free = 0, total = 0;
  bool online = false;
  bool answered = false;  // the volume answered
  std::string mark;    // the id read from the mark file; "" when none
  bool read = false;   // the figures were read at least once
  base::MonoTime at{};  // when they were read
  bool usedOnce = false;
  base::MonoTime used{};  // the last use for reading or writing
};

// What the stores need of other subsystems. Each is called when set; unset, the step does
// nothing (or gives the default named).
struct StoreSeams {
  // The volume's room; platform::diskFree when unset (tests fake the free space here).
  std::function<base::Result<platform::DiskSpace>(const std::string& path)> diskFree;
  // Pipeline: the renditions of a profile no longer the media's are marked obsolete.
  std::function<void(App&)> markObsolete;
  // Ages: every title's effective age is computed again.
  std::function<void(App&)> scheduleAges;
};

// The stores' state held by the App.
struct StoresState {
  std::mutex mu;  // space only
  std::map<std::string, StoreSpace, std::less<>> space;
  StoreSeams seams;  // set before Start
};
StoresState& storesOf(App& app);
// The room on the volume that holds the path, through the diskFree seam.
base::Result<platform::DiskSpace> volumeOf(App& app, const std::string& path);

// Makes the stores' state, registers the job kinds "evacuate" and "adopt" and sets the
// runner's start-up rewrite of the marks (after installJobs).
void installStores(App& app);

// ---- The space cache ------------------------------------------------------------------------

// Notes now as the store's last use.
void useStore(App& app, const std::string& path);
// Used less than 2 minutes ago.
bool storeAwake(App& app, const std::string& path);
struct SpaceRead {
  int64_t free = 0, total = 0;
  std::string mark;
  bool online = false;    // the volume answered, and the mark file or media/ was found
  bool answered = false;  // the volume answered
};
// The cached figures, read again when forced, never read, in use (used within 120 s) or full
// (no more free than the reserve) and older than 15 s, or offline and older than 300 s. A
// read that finds more than the reserve of new room wakes the jobs waiting for room, in a
// task of its own: reading figures never writes, so a caller may hold a transaction.
SpaceRead spaceOf(App& app, const std::string& path, bool force);
void forgetSpace(App& app, const std::string& path);
// A write on the store failed for want of space: its figures say full from now on (the disk
// may have filled since they were read), so that the room freed later is seen as new room.
void storeFilled(App& app, const std::string& path);
// The loop "full stores" (every 5 s): the stores whose figures say full are read again, so
// that the jobs waiting for room run within seconds of it coming back, whoever looks.
void readFullStores(App& app);

// ---- Listing and choosing -------------------------------------------------------------------

// The 5 GiB every store keeps free.
constexpr int64_t kStoreReserve = 5368709120;
// The reason of a job that waits for a store with room (its text begins so).
constexpr const char* kNoRoomText = "no store has enough free space";

// Every store in position, then id order, with its figures.
base::Result<std::vector<Store>> listStores(App& app);
// The same without the sums of the stores' files: each store's row and its disk's figures
// (free, total, online) only; used, progress, room, full and active stay unset. For the
// checks that ask only whether a disk is there and has room, without reading every file's row.
base::Result<std::vector<Store>> storeDisks(App& app);
// One store; 404 "not found" when there is none.
base::Result<Store> getStore(App& app, int64_t id);
// The first enabled, online store not retiring nor excluded whose room (read again for each
// candidate, so a disk freed since its last listing is not refused on old figures) is
// strictly greater than need; else errLater "no store has enough free space (%s required)"
// with a wait of 900 s. A read that finds more room than the reserve where there was less
// (spaceOf) makes the jobs waiting so due at once.
base::Result<Store> pickStore(App& app, int64_t need, const std::set<int64_t>& exclude = {});
// Store id → online; empty when the stores cannot be listed.
std::map<int64_t, bool> storesOnline(App& app);

// ---- Adding ----------------------------------------------------------------------------------

// The cleaned folder, made and tested writable, clear of the sources and the data folder;
// every refusal a 400 apiError.
base::Result<std::string> checkStorePath(App& app, std::string_view path);
// Adds a store (or answers a known one found moved there); refusals as apiErrors: 400
// "invalid maximum size", the checks of checkStorePath, 409 "this store already exists" (the
// same path, a path inside or around another store, or another path to a known store's folder).
base::Result<Store> addStore(App& app, std::string_view path, int64_t maxSize);
// The offline store whose disk is mounted at path (by the mark read there, else by its first
// stems), moved to path; none when there is no such store.
base::Result<std::optional<Store>> movedStore(App& app, const std::string& path, const StoreMark& found);

// ---- Marks -----------------------------------------------------------------------------------

// The setting install_id: 16 lower-case hexadecimal digits, made once.
std::string installID(App& app);
// The mark of a store folder; none when missing or undecodable.
std::optional<StoreMark> readMark(const std::string& folder);
// Writes the mark with the id (a new random one when empty), this installation and now.
// Errors are ignored. The id written.
std::string writeMark(App& app, const std::string& folder, std::string_view id);
// Rewrites the marks of the online stores (only those used within 120 s when onlyAwake).
void touchMarks(App& app, bool onlyAwake);
// The names of the folders of <store>/media that are 40 lower-case hexadecimal digits, in name order.
std::vector<std::string> sourceDirs(const std::string& store);

// ---- Files -----------------------------------------------------------------------------------

// A stored relative path that stays inside its store: not empty, not absolute, no ".."
// element, no NUL byte. Paths come from commits and from store folders adopted from disk, so
// every file served or deleted by its stored path passes this test first.
bool insideStore(std::string_view rel);
// The absolute path of a stem (rel as stored, "/"-separated); marks the store used.
base::Result<std::string> stemPath(App& app, int64_t storeId, std::string_view rel);
// Removes a stem's file, then its folder when that leaves it empty; both failures are
// ignored. A stored path that fails insideStore is never touched: a warning names it.
void removeStoredFile(App& app, int64_t storeId, std::string_view rel);
// The folder of a store as recorded (its use not noted).
base::Result<std::string> storeRoot(App& app, int64_t storeId);
// Makes the folders of dst and renames src there; across volumes copies (copyFile) and
// removes src.
base::Result<void> moveFile(const std::string& src, const std::string& dst);
// Copies src to dst: a hard link on one volume, else a copy through dst.part renamed in
// place; the folders of dst are made.
base::Result<void> copyFile(const std::string& src, const std::string& dst);
// Writes random bytes into a temporary file in the folder for up to `most` bytes (256 MiB
// for the route) or 3 s and answers MiB per second, the flush and close included; a context
// that ends stops the test with its error. The file is removed on every way out.
base::Result<double> diskSpeed(const base::Context& ctx, const std::string& folder, int64_t most = int64_t(256) << 20);

// Deletes the extra copies of the media that play from online stores (a folder whose store
// holds stems of the media keeps its files and only loses its row); the number of media handled.
int deleteExtraCopies(App& app, const std::vector<int64_t>& mediaIds);

// The store routes: list, add, change, remove, speed test.
void apiStores(App& app, http::Mux& mux);

// The start summary of the storage (logged by Start and by the setup's end): the stores, then
// the sources, one row each with its state.
void logStorage(App& app);

}  // namespace brindel::server
