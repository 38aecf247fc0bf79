#include "server/accounts/limits.h"

#include <set>

#include "base/jsonvalue.h"
#include "http/api.h"

namespace brindel::server {

namespace limits_detail {

const int kHeights[] = {0, 2160, 1440, 1080, 720, 480, 360};
const char* const kCodecs[] = {"avc1", "hvc1", "av01"};

}  // namespace limits_detail

void to_json(base::Json& j, const UserLimits& l) {
  j = base::Json::object();
  base::putOmitEmpty(j, "age_allowed", l.AgeAllowed);
  base::putOmitEmpty(j, "max_height", l.MaxHeight);
  base::putOmitEmpty(j, "codecs", l.Codecs);
  base::putOmitEmpty(j, "no_hdr", l.NoHDR);
  base::putOmitEmpty(j, "stereo", l.Stereo);
  base::putOmitEmpty(j, "max_kbps", l.MaxKbps);
  base::putOmitEmpty(j, "max_streams", l.MaxStreams);
  base::putOmitEmpty(j, "no_download", l.NoDownload);
  base::putOmitEmpty(j, "disabled", l.Disabled);
}

void from_json(const base::Json& j, UserLimits& l) {
  if (!j.is_object()) return;
  base::readMember(j, "age_allowed", l.AgeAllowed);
  base::readMember(j, "max_height", l.MaxHeight);
  base::readMember(j, "codecs", l.Codecs);
  base::readMember(j, "no_hdr", l.NoHDR);
  base::readMember(j, "stereo", l.Stereo);
  base::readMember(j, "max_kbps", l.MaxKbps);
  base::readMember(j, "max_streams", l.MaxStreams);
  base::readMember(j, "no_download", l.NoDownload);
  base::readMember(j, "disabled", l.Disabled);
}

base::Result<void> validate(UserLimits& l) {
  if (l.AgeAllowed < 0 || l.AgeAllowed > 18) return std::unexpected(http::errStatus(400, "invalid age"));
  if (std::find(std::begin(limits_detail::kHeights), std::end(limits_detail::kHeights), l.MaxHeight) ==
      std::end(limits_detail::kHeights))
    return std::unexpected(http::errStatus(400, "invalid resolution"));
  std::set<std::string> named;
  for (const auto& c : l.Codecs) {
    if (std::find(std::begin(limits_detail::kCodecs), std::end(limits_detail::kCodecs), c) ==
        std::end(limits_detail::kCodecs))
      return std::unexpected(http::errStatus(400, "invalid video format " + c));
    named.insert(c);
  }
  if (named.size() == std::size(limits_detail::kCodecs)) l.Codecs.clear();
  if (l.MaxKbps < 0 || l.MaxStreams < 0) return std::unexpected(http::errStatus(400, "invalid limit"));
  return {};
}

bool limited(const UserLimits& l) { return l.MaxHeight > 0 || !l.Codecs.empty() || l.NoHDR || l.Stereo; }

int streamsElsewhere(const std::vector<PlaySeen>& live, int64_t account, std::string_view login) {
  std::set<std::string_view> others;
  for (const auto& p : live)
    if (p.Account == account && p.Kind == "stream" && !p.Login.empty() && p.Login != login) others.insert(p.Login);
  return static_cast<int>(others.size());
}

}  // namespace brindel::server
