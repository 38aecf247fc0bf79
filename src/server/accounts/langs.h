// The household's default languages (the setting "default_langs"): the audio and subtitle
// languages and the subtitle mode an account starts with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brindel::server {

class App;

struct DefaultLangs {
  std::vector<std::string> audio;  // audio
  std::vector<std::string> subs;   // subs
  std::string subMode;             // sub_mode: "off", "forced" or "always"
  bool operator==(const DefaultLangs&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DefaultLangs& d);
void from_json(const nlohmann::ordered_json& j, DefaultLangs& d);

// The distinct non-empty base languages of the tags, in the order of first appearance.
std::vector<std::string> bases(const std::vector<std::string>& tags);

// The setting with its defaults: ["en"], ["en"], "forced" when it is missing; an empty mode
// reads "forced".
DefaultLangs defaultLangs(App& app);
// Gives the account the household's audio and subtitle languages where its own lists are
// still empty, and the household's subtitle mode; a failed write is logged and ignored.
void applyDefaultLangs(App& app, int64_t user);

}  // namespace brindel::server
