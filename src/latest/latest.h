// The maker's release manifest and the comparison of versions: what the server's release
// check and the desktop shell's daily look share.
//
// A version is read by cutting it at its first "-" (a build mark that never counts) and
// splitting the rest at "."; it is valid with exactly three non-negative decimal numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brindel::latest {

// The manifest: its members passed on as they are.
struct Info {
  std::string version, date, notes;
  bool operator==(const Info&) const = default;
};

// The manifest's address: BRINDEL_RELEASE_MANIFEST when set, else /version.json on the
// maker's web site.
std::string manifestURL();

// One GET of the manifest under the context (30 s at most, the body read to at most 64 KiB).
// Errors: a failed exchange as it is; "<url>: <status line>" for a status other than 200;
// "<url>: <decoder's error>" for a body that is not the manifest's JSON; "<url>: no version"
// for a version that is not valid.
base::Result<Info> latest(const base::Context& ctx, const std::string& url = manifestURL());

// The three numbers of a valid version, or none.
std::optional<std::array<uint64_t, 3>> parse(std::string_view version);

// True when both versions are valid and a is the later release.
bool newer(std::string_view a, std::string_view b);

}  // namespace brindel::latest
