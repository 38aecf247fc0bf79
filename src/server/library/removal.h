// How copies leave the library, and the hourly clean-up of rows nothing uses any more.
//
// removeCopies is the one way copies go: it refuses (unless forced) to leave a slot with
// nothing to play, then cancels the media's jobs and waits for their runs to end, takes the
// files out of their slots and deletes their rows in one transaction (a failure changes
// nothing), settles the slots, and only then deletes files: the torrents' and the sources'
// (when asked) and the stored renditions. A file that a media not being removed still uses
// is never deleted. dropCopy does the same for one media without touching its slots' choice.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brindel::server {

class App;

// The kinds of job whose ref is a media id, cancelled when the media goes.
const std::vector<std::string>& mediaJobKinds();

// A media's source on the disk: a source path of its content is recorded (on), and one of
// them may not be deleted from the disk (locked: outside every source folder and not in a
// torrent's folder).
struct CopyDisk {
  bool on = false;
  bool locked = false;
  bool operator==(const CopyDisk&) const = default;
};
// Media without a source path are absent.
std::map<int64_t, CopyDisk> copiesOnDisk(App& app, const std::vector<int64_t>& media);

// What the administrator is shown before a removal, one per media.
struct RemovalFile {
  std::string file;  // the relative path's last "/" element
  int64_t size = 0;  // the source file's size, 0 when unknown
  bool on_disk = false;
  bool locked = false;
  bool operator==(const RemovalFile&) const = default;
};
// {"file", "size", "on_disk" (left out when false), "locked" (likewise)}
void to_json(nlohmann::ordered_json& j, const RemovalFile& f);
// Ordered by the media's relative path.
std::vector<RemovalFile> removalFiles(App& app, const std::vector<int64_t>& media);

// What deleting the files takes from chains that keep other files: per file, the copy's
// label, its rank in the chain and the chain's length. A chain deleted whole gives nothing.
struct PartLost {
  std::string title;
  int part = 0;
  int of = 0;
  bool operator==(const PartLost&) const = default;
};
// {"title", "part", "of"}
void to_json(nlohmann::ordered_json& j, const PartLost& p);
std::vector<PartLost> partsLost(App& app, const std::vector<int64_t>& media);

// Removes the copies (each id once). Unless forced, 409 "these copies are the last ones
// some titles can play" when a slot would lose its last playing copy, changing nothing.
// deleteFiles: their source files go from the disk too. The paths that could not be deleted
// (or may not be), with the error that ended the removal if any. The media whose playing
// state changed are told through notifyMedia on every way out after the rows changed.
struct Removal {
  std::vector<std::string> left;
  base::Result<void> done;
};
Removal removeCopies(App& app, const std::vector<int64_t>& media, bool deleteFiles, bool force);

// Deletes one media with its stored renditions: its jobs cancelled and their runs waited for
// first (a pass committing meanwhile ends before anything is read), then its row in one
// statement (its stems, placements and per-file rows go with it; slots that played it play
// nothing until settled), its chapter pictures, its stem files and the media folders they
// leave empty. A failed delete of the row deletes no file.
base::Result<void> dropCopy(App& app, int64_t media);

// The hourly clean-up: bonus titles older than an hour that hold no file, then, 500 at a
// time while the server runs, source contents that no media, source path or stored copy
// uses, with their external subtitle rows (their files too when they lie in the data
// folder's subtitles folder and no other row names them) and their dropped-subtitle marks.
void pruneLeftovers(App& app);

}  // namespace brindel::server
