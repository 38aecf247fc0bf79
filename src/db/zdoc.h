// Compressed documents: large JSON documents (source probes, fragment indexes, cutting
// plans) kept as one form byte followed by raw DEFLATE data (level 9) compressed with
// that form's preset dictionary.
//
//   form 1: no dictionary, for every other document
//   form 2: a dictionary of sample ffprobe JSON, for the probes of source files
//
// A document can only be read with the very dictionary it was written with, so the
// dictionaries never change once data exists. The same functions are offered to SQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace brindel::db {

// The form-1 document of bytes.
std::string Z(std::string_view bytes);
// The form-2 document of bytes (a probe's JSON).
std::string zProbe(std::string_view bytes);
// The document of bytes in a form; only forms 1 and 2 exist.
base::Result<std::string> zip(uint8_t form, std::string_view bytes);
// The bytes a document holds: "not a document kept (N bytes)" for an empty document or
// one of an unknown form; a damaged or cut document gives the inflater's error.
base::Result<std::string> unz(std::string_view doc);

// The preset dictionary of form 2, as embedded in the program.
std::string_view probeDictionary();

// Registers the deterministic SQL functions z, zprobe, unz (documents) and levels_pack
// (loudness curves) on a connection; an error is SQLite's.
base::Result<void> registerDocFunctions(sqlite3* conn);

}  // namespace brindel::db
