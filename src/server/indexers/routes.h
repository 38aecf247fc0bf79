// The quality administration routes: the profiles and the setting "tracking", what replacing
// upgraded copies would free, the template of a new profile, and creating, changing and
// deleting a profile. Every change applies at once: the kept releases are judged again when a
// profile or a default changes, and turning replace_upgraded on runs the replacement.
#pragma once

#include <cstdint>

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// GET /api/admin/quality, GET …/replaceable, PUT …/settings, GET …/profiles/new, POST
// …/profiles, PUT and DELETE …/profiles/{id}: an administrator's, not acting as a profile.
void apiQuality(App& app, http::Mux& mux);

// How many films and series have a main copy below their profile's cut-offs, each title counted
// once, its copy judged by its size and what its file name says (any HDR named counts as HLG).
int64_t belowProfile(App& app);

}  // namespace brindel::server
