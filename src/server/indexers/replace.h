// The replacement of superseded copies. Once a downloaded upgrade of a title is fully encoded,
// the older copies it superseded on its slot are spares: with the setting "tracking"'s
// replace_upgraded on they leave the library with their files. A spare whose file a download
// still shares leaves the library at once but keeps its file, listed in torrent_discards, until
// that sharing ends: discardShared then deletes it (or the download's whole folder when no
// library file lives there any more).
//
// The candidate slots: not pinned by the administrator (slots.chosen 0), with a playing copy,
// and more than one distinct copy placed on them.
//
// Threads: any task. replaceSpares takes the torrents lock to record the shared files and gives
// it back before removing copies (a removal may remove a download, which takes it again);
// discardShared takes no lock (the torrent side calls it holding its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::server {

class App;

// One file of a superseded copy: its media id, its source file's size (0 when unknown), its
// fingerprint, and the download sharing it with that download's files path while the download
// is "seeding" (else both empty).
struct Spare {
  int64_t id = 0;
  int64_t size = 0;
  std::string fp;
  std::string torrent;
  std::string root;
  bool operator==(const Spare&) const = default;
};

// The files of the copies that copy superseded on the slot: the copy complete, grabbed by a
// finished "upgrade" download; the superseded ones placed there no later than that grab was
// added, with a pass encoded, and serving no slot the copy does not serve. Empty when the copy
// does not qualify.
std::vector<Spare> spares(App& app, int64_t slot, int64_t copy);

// Removes the spares of the copy on the slot (never forced) and logs what it freed under
// "tracking"; the shared ones keep their files until their sharing ends.
void replaceSpares(App& app, int64_t slot, int64_t copy);

// With replace_upgraded on, replaceSpares over the candidate slots among those given (every
// candidate slot when none is given) with their playing copies; otherwise nothing.
void replaceUpgraded(App& app, const std::vector<int64_t>& slots);

// What a replacement over every candidate slot would remove, whatever the setting: the number
// of spare files and their bytes.
struct ReplaceableOf {
  int64_t copies = 0;
  int64_t bytes = 0;
};
ReplaceableOf replaceable(App& app);

// Deletes the files kept for the download whose sharing ended: its whole placed folder when no
// media of the library lives only inside it, else each recorded file that no media of the
// library has as a source path (a file a library copy still uses is never deleted). Never
// fails: problems are logged.
void discardShared(App& app, std::string_view torrentID);

// Fills the pipeline's seam of finished passes (replaceUpgraded).
void installReplace(App& app);

}  // namespace brindel::server
