// Derived per-media data: what can always be measured or read again from a media's file
// (loudness curves "levels", the cutting of a file played as it is "direct") kept as one
// file per media, or per media and track, under <data>/derived/<kind>/<first two
// characters of the name>/<name>. Names begin with the media's fingerprint; a name may add
// "-" and a suffix. Files are replaced by rename, so a reader sees the old or the new bytes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::server {

class App;

// The file's path; "" for an empty name.
std::string derivedPath(App& app, std::string_view kind, std::string_view name);
// The file's bytes; a missing or empty file is a NotFound error.
base::Result<std::string> getDerived(App& app, std::string_view kind, std::string_view name);
// Makes the folders and writes the file atomically; an empty name is "no file to keep it for".
base::Result<void> putDerived(App& app, std::string_view kind, std::string_view name, std::string_view bytes);

struct DerivedListing {
  std::set<std::string> names;         // files not empty and not temporary
  std::vector<std::string> leftovers;  // temporary files more than an hour old
};
// The kind's files; nothing for a missing kind folder.
DerivedListing derivedFiles(App& app, std::string_view kind);
// Deletes the leftovers and the files of fingerprints no media has; deletes nothing when the
// media cannot be read whole.
void sweepDerived(App& app);

// Whether the database has a table of that name.
bool tableExists(App& app, std::string_view name);
// Moves the (name, content) rows of the query into files of the kind (a file already there is
// kept) and drops the table once every row is there. Whether the table was dropped.
bool derivedOut(App& app, std::string_view table, std::string_view kind, std::string_view query);
// Moves the tables of measured data left by the migrations out to files, and compacts the
// database when one was dropped.
void dataOut(App& app);

}  // namespace brindel::server
