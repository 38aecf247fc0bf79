/*
 * Checks and interprets the limits set on an account. validate accepts or refuses a record and may
 * simplify its codec list, limited tells whether the record affects a player's capabilities, and
 * streamsElsewhere supplies the count to hold against a stream limit. None of them keeps state, so
 * the caller passes in the record or the live playbacks.
 */
#include "server/accounts/limits.h"

#include <set>

#include "base/jsonfields.h"
#include "http/api.h"

namespace brindel::server {

namespace limits_detail {

// Zero is listed so that a record without a height limit passes validate.
const int kHeights[] = {0, 2160, 1440, 1080, 720, 480, 360};
const char* const kCodecs[] = {"avc1", "hvc1", "av01"};

}  // namespace limits_detail

namespace {
constexpr base::Fields kUserLimits{
    base::omitEmpty("age_allowed", &UserLimits::ageAllowed),
    base::omitEmpty("max_height", &UserLimits::maxHeight),
    base::omitEmpty("codecs", &UserLimits::codecs),
    base::omitEmpty("no_hdr", &UserLimits::noHDR),
    base::omitEmpty("stereo", &UserLimits::stereo),
    base::omitEmpty("max_kbps", &UserLimits::maxKbps),
    base::omitEmpty("max_streams", &UserLimits::maxStreams),
    base::omitEmpty("no_download", &UserLimits::noDownload),
    base::omitEmpty("disabled", &UserLimits::disabled)};
}  // namespace

void to_json(base::Json& j, const UserLimits& l) { kUserLimits.write(j, l); }

void from_json(const base::Json& j, UserLimits& l) { kUserLimits.read(j, l); }

base::Result<void> validate(UserLimits& l) {
  if (l.ageAllowed < 0 || l.ageAllowed > 18) return std::unexpected(http::errStatus(400, "invalid age"));
  if (std::find(std::begin(limits_detail::kHeights), std::end(limits_detail::kHeights), l.maxHeight) ==
      std::end(limits_detail::kHeights))
    return std::unexpected(http::errStatus(400, "invalid resolution"));
  // A set, so repeated names count once: "avc1", "avc1", "hvc1" makes two and the list stays as
  // given, while all three formats in any order empty it.
  std::set<std::string> named;
  for (const auto& c : l.codecs) {
    if (std::find(std::begin(limits_detail::kCodecs), std::end(limits_detail::kCodecs), c) ==
        std::end(limits_detail::kCodecs))
      return std::unexpected(http::errStatus(400, "invalid video format " + c));
    named.insert(c);
  }
  if (named.size() == std::size(limits_detail::kCodecs)) l.codecs.clear();
  if (l.maxKbps < 0 || l.maxStreams < 0) return std::unexpected(http::errStatus(400, "invalid limit"));
  return {};
}

bool limited(const UserLimits& l) { return l.maxHeight > 0 || !l.codecs.empty() || l.noHDR || l.stereo; }

int streamsElsewhere(const std::vector<PlaySeen>& live, int64_t account, std::string_view login) {
  // The views point into live, which outlasts the set. A sign-in with three streams adds one.
  std::set<std::string_view> others;
  for (const auto& p : live)
    if (p.account == account && p.kind == "stream" && !p.login.empty() && p.login != login) others.insert(p.login);
  return static_cast<int>(others.size());
}

}  // namespace brindel::server
