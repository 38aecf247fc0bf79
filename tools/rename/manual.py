"""Hand fixes after rename.py on the tree at 13b5c86 (the cases the tool leaves to a person)."""
import sys
root = sys.argv[1]

def sub(path, old, new, count=1):
    p = f'{root}/{path}'
    s = open(p).read()
    n = s.count(old)
    if n == 0 and new in s:
        return  # done already (the tool or an earlier run)
    if n != count:
        raise SystemExit(f'{path}: {old!r} found {n} times, expected {count}')
    open(p, 'w').write(s.replace(old, new))

# a parameter that has the member's new name: assign through this
sub('src/server/jobs/model.cpp', """  in += in;
  Cached += cached;
  out += out;
  reasoning += reasoning;""", """  this->in += in;
  this->cached += cached;
  this->out += out;
  this->reasoning += reasoning;""")
# constants take kName
for w in ('queued', 'running', 'done', 'failed', 'cancelled'):
    sub('src/server/jobs/model.h', f'inline constexpr std::string_view {w} = ', f'inline constexpr std::string_view k{w.capitalize()} = ')
# members used unqualified inside their own class, where the name is also a type
sub('src/norm/verify.cpp', 'Clock(got), Clock(want)', 'clock(got), clock(want)')
sub('src/ff/probe.cpp', 'double d = atof(Duration);', 'double d = atof(duration);')
sub('src/ff/probe.cpp', 'atof(Format.', 'atof(format.', 2)
sub('src/mp4/index.cpp', 'const double secs = seconds(Duration);', 'const double secs = seconds(duration);')
sub('kelvo/tracker.cpp', 'return {IP[0], IP[1], IP[2], IP[3],', 'return {ip[0], ip[1], ip[2], ip[3],')
sub('kelvo/announcer.cpp', ': Tracker(std::move(trk))', ': tracker(std::move(trk))')
sub('kelvo/announcer.cpp', 'co_await Tracker->announce(', 'co_await tracker->announce(')
sub('kelvo/announcer.cpp', 'newAnnounceError(err, Tracker->url())', 'newAnnounceError(err, tracker->url())')
sub('src/server/web/http.cpp', 'holdRequests(app, Handler(app))', 'holdRequests(app, handler(app))')
# console::duration now hides std::chrono::duration there
sub('src/console/console.cpp', 'fmt::format("{:.1f} s", duration<double>(d)', 'fmt::format("{:.1f} s", std::chrono::duration<double>(d)')
sub('kelvo/tracker.cpp', 'std::copy(b.begin(), b.begin() + 4, IP.begin());', 'std::copy(b.begin(), b.begin() + 4, ip.begin());')
sub('kelvo/tracker.cpp', 'netx::IP::v4(IP[0], IP[1], IP[2], IP[3])', 'netx::IP::v4(ip[0], ip[1], ip[2], ip[3])')
sub('src/meta/opensubtitles.h', 'int64_t season = 0, Episode = 0;', 'int64_t season = 0, episode = 0;')
# a local or member of the same name now hides the free function: qualify the call
sub('src/journal/query.cpp', 'int64_t last = last();', 'int64_t last = this->last();')
sub('src/meta/tmdb.cpp', 'Facts f = tvFacts(*j);', 'Facts f = meta::tvFacts(*j);')
sub('src/meta/tmdb.cpp', 'out.push_back(tvFacts(r));', 'out.push_back(meta::tvFacts(r));')
sub('src/meta/tmdb.cpp', 'Facts f = tvFacts(r);', 'Facts f = meta::tvFacts(r);')
sub('src/db/db.cpp', 'Result<void> DB::compact() { return compact(*W, onCompact_); }', 'Result<void> DB::compact() { return db::compact(*W, onCompact_); }')
sub('src/norm/pass.cpp', 'const auto passes = passes(in.profile);', 'const auto passes = norm::passes(in.profile);', 2)
# clientCaps had Video/Audio lists beside video()/audio(): the tests of a codec become takes…
import re as _re
sub('src/server/playback/caps.h', 'bool video(std::string_view codec) const;', 'bool takesVideo(std::string_view codec) const;')
sub('src/server/playback/caps.h', 'bool audio(std::string_view codec) const;', 'bool takesAudio(std::string_view codec) const;')
for path in ('src/server/playback/caps.cpp',):
    p = f'{root}/{path}'
    s = open(p).read()
    s = s.replace('bool clientCaps::video(std::string_view', 'bool clientCaps::takesVideo(std::string_view')
    s = s.replace('bool clientCaps::audio(std::string_view', 'bool clientCaps::takesAudio(std::string_view')
    open(p, 'w').write(s)
for path in ('src/server/playback/tracks.cpp', 'src/server/playback/plan.cpp', 'src/server/live/ladder.cpp',
             'tests/server/playcaps_test.cpp'):
    p = f'{root}/{path}'
    s = open(p).read()
    s = _re.sub(r'\b(caps|c)\.(video|audio)\(', lambda m: f'{m.group(1)}.takes{m.group(2).capitalize()}(', s)
    open(p, 'w').write(s)
sub('src/subs/png.cpp', 'im->type = VIPS_INTERPRETATION_sRGB;', 'im->Type = VIPS_INTERPRETATION_sRGB;')
# DV -> dvCodec comes from the map now
sub('src/server/admin/onboarding_defaults.cpp', 'auto caps = caps(app);', 'auto caps = server::caps(app);')
sub('src/server/images/job.cpp', 'const auto caps = caps(app);', 'const auto caps = server::caps(app);')
# kelvo: a Header list beside header(name): the lookup becomes headerValue(name)
sub('kelvo/httpclient.h', '  std::string header(std::string_view name) const;', '  std::string headerValue(std::string_view name) const;')
sub('kelvo/httptracker.h', '  std::string header(std::string_view name) const;', '  std::string headerValue(std::string_view name) const;')
sub('kelvo/httpclient.cpp', 'std::string Response::header(std::string_view name) const {', 'std::string Response::headerValue(std::string_view name) const {')
sub('kelvo/httptracker.cpp', 'std::string StatusError::header(std::string_view name) const {', 'std::string StatusError::headerValue(std::string_view name) const {')
sub('kelvo/announcer.cpp', 's->header("Content-Type")', 's->headerValue("Content-Type")')
sub('kelvo/httpclient.cpp', 'r->header("Location")', 'r->headerValue("Location")')
# kelvo's logger makes its level methods from a macro: give it the house names
for lv in ('Critical', 'Error', 'Warning', 'Notice', 'Info', 'Debug'):
    sub('kelvo/logger.h', f'  KELVO_LOG_LEVEL({lv}, Level::{lv})', f'  KELVO_LOG_LEVEL({lv.lower()}, Level::{lv})')
sub('tests/kelvo/logger_test.cpp', 'log.Infoln(', 'log.infoln(', 2)
sub('cmd/brindel-desktop/desktop.h', 'std::string name, Server, detail;', 'std::string name, server, detail;')
import re as _re2
_p = f'{root}/tests/images/images_test.cpp'
_s = open(_p).read()
open(_p, 'w').write(_re2.sub(r'(^|[^:A-Za-z_])DB(->| = )', r'\1db\2', _s, flags=_re2.M))
sub('tests/subs/read_test.cpp', 'auto readable = readable(*png);', 'auto readable = subs::readable(*png);')
sub('bench/mp4/index_bench.cpp', 'auto put = [&](const bytes& b) {', 'auto put = [&](const Bytes& b) {')
sub('tests/subs/read_test.cpp', 'EXPECT_FALSE(readable("not a picture"));', 'EXPECT_FALSE(subs::readable("not a picture"));')
