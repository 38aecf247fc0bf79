// Writes the seed corpora of the fuzz targets:  fuzz_seeds <source folder> <out folder>
// gives <out>/<target>/<seed> files. Seeds are real forms made by the libraries
// themselves (compressed documents, loudness blobs, DNS messages, tracker answers,
// journal lines, probes) and the strings of the unit tests' own tables.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonvalue.h"
#include "db/zdoc.h"
#include "ff/probe.h"
#include "journal/journal.h"
#include "kelvo/bencode.h"
#include "lan/dns.h"
#include "lan/mdns.h"
#include "loud/loud.h"
#include "pack/pack.h"
#include "subs_packets.h"
#include "../subs/streams.h"

#include <vips/vips.h>

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// Root folder of the corpora. main sets it before it calls the first seeder, and both seed() and
// packSeeds() build their paths from it, so nothing here may write earlier.
fs::path out;
// Counts calls of seed(), not distinct files: a second seed under the same target and name
// replaces the file and still adds one. apiSeeds() also takes its current value as a number for
// file names.
int written = 0;

// Makes the target's folder on demand, so a seeder needs no setup of its own. Names must be unique
// within a target. A rerun overwrites files of the same name, but files under names no longer used
// stay in the folder.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(out / target);
  // Binary mode keeps "\n" and "\r\n" exactly as the seed spells them on platforms that translate
  // line ends, and truncation drops the tail of a longer file from an earlier run.
  std::ofstream f(out / target / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  ++written;
}

// ---- the strings of test tables ----

// The string literals of a C++ source, adjacent ones joined, escapes resolved.
std::vector<std::string> literals(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, and the function then returns no
  // literals.
  std::ifstream in(file, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> outl;
  // True while only white space and comments have followed the last literal. The comment branches
  // below leave it alone, so "a" // note, then "b" on the next line, still join to "ab", as the
  // compiler joins them.
  bool joining = false;
  size_t i = 0;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  while (i < s.size()) {
    char c = s[i];
    if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    if (c == '\'') {  // a character literal (or a digit separator): skip it
      // Without this skip the character literal '"' would open a string and turn the rest of the
      // file inside out. The scan steps over a backslash and its follower together, and it stops
      // at a line end, so a lone digit separator costs at most the rest of its line.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '\'' && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      i = j + 1;
      joining = false;
      continue;
    }
    std::string lit;
    bool found = false;
    // A raw string ends at ")", its delimiter and a quote, and no escape in it is resolved. If the
    // opening bracket or the end is not found, the loop stops and the literals gathered so far are
    // returned.
    if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"') {
      size_t open = s.find('(', i + 2);
      if (open == std::string::npos) break;
      // For R"j(text)j" the R is at i, the delimiter "j" at i + 2 and the bracket at i + 3, so the
      // substring has length 1 and the end to look for is )j followed by a quote.
      std::string end = ")" + s.substr(i + 2, open - i - 2) + "\"";
      size_t close = s.find(end, open + 1);
      if (close == std::string::npos) break;
      lit = s.substr(open + 1, close - open - 1);
      i = close + end.size();
      found = true;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') {
        // A backslash that is the last byte of the file is taken as a plain character, so s[j + 1]
        // below is always within the string.
        if (s[j] != '\\' || j + 1 >= s.size()) {
          lit += s[j++];
          continue;
        }
        char e = s[j + 1];
        // Moves past the backslash and the escape letter first, so that the octal and hex cases
        // read on from the digits that follow.
        j += 2;
        switch (e) {
          case 'n': lit += '\n'; break;
          case 't': lit += '\t'; break;
          case 'r': lit += '\r'; break;
          case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            // An octal escape has at most three digits: e is the first and the loop takes up to
            // two more. "\0123" therefore gives the byte 012 followed by the character '3'.
            int v = e - '0';
            for (int k = 0; k < 2 && j < s.size() && octal(s[j]); ++k) v = v * 8 + (s[j++] - '0');
            lit += char(v);
            break;
          }
          case 'x': {
            int v = 0;
            // A hex escape takes every hex digit that follows, as in C++. Setting bit 0x20 turns a
            // capital into its small letter, so 'A' and 'a' both give 10.
            while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j])))
              v = v * 16 + (std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0' : (s[j] | 0x20) - 'a' + 10), ++j;
            lit += char(v);
            break;
          }
          // A quote or a backslash stands for itself. Escape letters without a case above also
          // come out as just the letter.
          default: lit += e;
        }
      }
      // Steps over the closing quote. With an unterminated literal j equals the size, so i ends
      // past it and the loop stops after this text has been stored.
      i = j + 1;
      found = true;
    }
    if (found) {
      // Adjacent literals extend the last entry, so a table row split over several source lines
      // becomes one seed and not several fragments.
      if (joining && !outl.empty()) outl.back() += lit;
      else outl.push_back(lit);
      joining = true;
      continue;
    }
    // Any other character ends the joining. The comma between two rows of a table is what keeps
    // their strings apart.
    if (!std::isspace(static_cast<unsigned char>(c))) joining = false;
    ++i;
  }
  return outl;
}

// The literals of every test source of a folder (a name prefix narrows it), each once.
std::vector<std::string> tableStrings(const fs::path& dir, std::string_view prefix = "") {
  std::vector<fs::path> files;
  // With the error code, a folder that cannot be opened gives an empty range instead of an
  // exception, so a missing test folder just yields no strings. Subfolders are not entered.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".cpp" && e.path().filename().string().starts_with(prefix)) files.push_back(e.path());
  // A directory lists its entries in no fixed order. Sorting keeps the numbers in the seeds' names
  // the same from one run or machine to the next.
  std::sort(files.begin(), files.end());
  std::vector<std::string> all;
  // Shared by all files of the folder, so a string that occurs in two of them is kept once, at its
  // first place. Two separate calls of tableStrings() know nothing of each other's strings.
  std::map<std::string, bool> seen;
  for (auto& f : files)
    for (auto& l : literals(f))
      if (!l.empty() && !seen[l]) {
        seen[l] = true;
        all.push_back(l);
      }
  return all;
}

// Names carry the index in the list, from 0. A second call for the same target would overwrite the
// first one's files, so callers with several sources merge their lists first, as urlSeeds() does.
// A string added early in a table shifts the names of those after it.
void tableSeeds(const std::string& target, const std::vector<std::string>& strings) {
  for (size_t i = 0; i < strings.size(); ++i) seed(target, "table-" + std::to_string(i), strings[i]);
}

// ---- stored forms ----

std::string sampleProbeJSON() {
  // One HDR film with a video, an audio and a subtitle stream and a chapter. main makes the text
  // once and passes it to unzSeeds(), which stores it compressed, and to probeSeeds(), which
  // stores it plain. Numbers such as the duration are strings here because ffprobe prints them so.
  ff::Probe p;
  p.format.filename = "/media/Movies/Silent Harbor (1999)/Silent.Harbor.1999.1080p.mkv";
  p.format.formatName = "matroska,webm";
  p.format.duration = "6312.480000";
  p.format.size = "4521123456";
  p.format.bitRate = "5729000";
  p.format.tags = {{"title", "Silent Harbor"}, {"ENCODER", "libebml v1.4.2 + libmatroska v1.6.4"}};
  ff::Stream v;
  v.index = 0;
  v.codecType = "video";
  v.codecName = "hevc";
  v.profile = "Main 10";
  v.width = 3840;
  v.height = 1608;
  v.pixFmt = "yuv420p10le";
  v.colorRange = "tv";
  v.colorSpace = "bt2020nc";
  v.colorTransfer = "smpte2084";
  v.colorPrimaries = "bt2020";
  v.fieldOrder = "progressive";
  v.rFrameRate = "24000/1001";
  v.avgFrameRate = "24000/1001";
  v.sampleAspectRatio = "1:1";
  v.disposition = {{"default", 1}, {"forced", 0}};
  // Agrees with the duration of the format above: 3600 + 45 * 60 + 12.48 = 6312.48 seconds.
  v.tags = {{"DURATION", "01:45:12.480000000"}};
  ff::SideData md;
  // Chromaticities and luminances are fractions in text form: red_x is 34000/50000 = 0.68, the
  // darkest level 50/10000 = 0.005 and the brightest 40000000/10000 = 4000.
  md.members = {{"side_data_type", std::string("Mastering display metadata")},
                {"red_x", std::string("34000/50000")},   {"red_y", std::string("16000/50000")},
                {"green_x", std::string("13250/50000")}, {"green_y", std::string("34500/50000")},
                {"blue_x", std::string("7500/50000")},   {"blue_y", std::string("3000/50000")},
                {"white_point_x", std::string("15635/50000")}, {"white_point_y", std::string("16450/50000")},
                {"min_luminance", std::string("50/10000")},    {"max_luminance", std::string("40000000/10000")}};
  ff::SideData cll;
  cll.members = {{"side_data_type", std::string("Content light level metadata")},
                 {"max_content", 1000.0}, {"max_average", 400.0}};
  ff::SideData dv;
  dv.members = {{"side_data_type", std::string("DOVI configuration record")}, {"dv_profile", 8.0},
                {"dv_level", 6.0}, {"rpu_present_flag", 1.0}, {"bl_present_flag", 1.0},
                {"dv_bl_signal_compatibility_id", 1.0}};
  v.sideDataList = {md, cll, dv};
  ff::Stream a;
  a.index = 1;
  a.codecType = "audio";
  a.codecName = "eac3";
  a.channels = 6;
  a.channelLayout = "5.1(side)";
  a.sampleRate = "48000";
  a.tags = {{"language", "eng"}, {"title", "Surround"}};
  ff::Stream s;
  s.index = 2;
  s.codecType = "subtitle";
  s.codecName = "subrip";
  s.disposition = {{"forced", 1}, {"hearing_impaired", 0}};
  s.tags = {{"language", "fre"}};
  p.streams = {v, a, s};
  ff::Chapter ch;
  ch.id = 1;
  ch.startTime = "0.000000";
  ch.endTime = "312.000000";
  ch.tags = {{"title", "Opening"}};
  p.chapters = {ch};
  return ff::probeJSON(p);
}

void unzSeeds(const std::string& probe) {
  seed("unz", "empty", db::Z(""));
  seed("unz", "hello", db::Z("hello"));
  seed("unz", "probe", db::zProbe(probe));
  seed("unz", "dictionary", db::zProbe(db::probeDictionary()));
  // A long, repetitive document. Each segment starts where the one before it ends: o is 1234 for
  // the first and 1234 + 81920 = 83154 for the second. A step of 540000 in t at a timescale of
  // 90000 is 6 seconds.
  std::string index = R"({"init":1234,"timescale":90000,"segments":[)";
  for (int i = 0; i < 300; ++i)
    index += (i ? "," : "") + std::string("{\"o\":") + std::to_string(1234 + i * 81920) + ",\"s\":81920,\"t\":" +
             std::to_string(i * 540000) + ",\"d\":540000,\"k\":true}";
  index += "]}";
  seed("unz", "index", db::Z(index));
  // Sixty spans of 6 seconds laid end to end, from [0.0,6.0] to [354.0,360.0]. The ".0" is
  // appended as text so that the numbers keep a decimal form.
  std::string plan = R"({"cuts":[)";
  for (int i = 0; i < 60; ++i) plan += (i ? "," : "") + std::string("[") + std::to_string(i * 6) + ".0," + std::to_string(i * 6 + 6) + ".0]";
  plan += "]}";
  seed("unz", "plan", db::Z(plan));
}

void packSeeds() {
  auto pack = [](std::string json, std::string parts) {
    // Builds a pack by hand: eight bytes of magic, the size of the JSON in four bytes, the JSON,
    // then the parts. The explicit 8 takes exactly the magic.
    std::string h("BRDLPK01", 8);
    // The size goes out with its highest byte first. The JSON of the seed "two" is 42 bytes long,
    // which gives 00 00 00 2a.
    for (int sh : {24, 16, 8, 0}) h += char((json.size() >> sh) & 0xff);
    return h + json + parts;
  };
  // The offsets count from the start of the parts: the first item is the ten digits, the second
  // the twenty letters from a to t, and 10 + 20 is the whole length of the parts string.
  seed("pack", "two", pack(R"({"items":[{"o":0,"s":10},{"o":10,"s":20}]})", "0123456789abcdefghijklmnopqrst"));
  seed("pack", "meta", pack(R"({"meta":{"a":1},"items":[]})", ""));
  // And as the writer makes them.
  auto tmp = out / "pack.tmp";
  std::vector<std::string> parts = {"first part", std::string(300, 'x'), "", "last"};
  // One entry for each of the four parts, in the same order. The empty third part has null in
  // place of an object, so that case is in the corpus as well.
  std::vector<base::Json> extras = {{{"kind", "a"}}, {{"kind", "b"}}, nullptr, {{"n", 3}}};
  // The temporary file lies in the output root, not in a target's folder, so it never counts as a
  // seed. The root exists by now because the two seeds above created it. If the write fails, only
  // those two remain for this target.
  if (pack::write(tmp, {{"title", "Silent Harbor"}, {"version", 2}}, parts, extras)) {
    std::ifstream in(tmp, std::ios::binary);
    seed("pack", "written", std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  // Runs after the reading stream has gone out of scope, and also when the write failed; removing
  // a file that is not there is no error.
  fs::remove(tmp);
}

// Loudness curves as a measurement gives them: speech around -23 LUFS with pauses,
// music with a louder chorus, silence, and a fade.
void loudSeeds() {
  // Half a LUFS per step: -23 gives 2 * -23 + 160 = 114 and -14 gives 132. The clamp starts at 1,
  // because the curves below use 0 for silence, so even a very quiet level stays distinct from
  // none.
  auto level = [](double lufs) { return uint8_t(std::clamp(2 * lufs + 160, 1.0, 255.0)); };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> curves;
  std::vector<uint8_t> speech, music, fade, silence(600, 0);
  // In every 97 values the first 12 are 0, the pause; the others swing around -23 LUFS.
  for (int i = 0; i < 3000; ++i) speech.push_back(i % 97 < 12 ? 0 : level(-23 + 4 * std::sin(i * 0.37) + (i % 7) * 0.5));
  // Blocks of 300 values alternate between about -16 and about -9 LUFS, beginning with the quieter
  // one.
  for (int i = 0; i < 2400; ++i) music.push_back(level((i / 300) % 2 ? -9 + std::sin(i * 0.1) : -16 + std::sin(i * 0.05)));
  // Falls from -14 to about -73.9 LUFS, which is 12 as a byte, so the fade never reaches the lower
  // clamp.
  for (int i = 0; i < 400; ++i) fade.push_back(level(-14 - i * 0.15));
  // The two edge cases come last: a curve of a single value, 114 or -23 LUFS, and a curve with no
  // value at all.
  curves = {{"speech", speech}, {"music", music}, {"fade", fade}, {"silence", silence}, {"one", {114}}, {"none", {}}};
  for (auto& [name, c] : curves) {
    // Each curve goes to the target twice, packed and as raw bytes, so the fuzzer starts from both
    // forms.
    seed("loud", name, loud::pack(c));
    seed("loud", name + "-curve", std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
  }
}

// ---- the VPN ----

void vpnSeeds() {
  // Puts the parser's awkward cases in one file: a comment line, IPv4 and IPv6 addresses in one
  // list, a DNS entry that is a word, optional keys, and a second [Peer] section whose key is only
  // "x".
  seed("vpnconf", "provider",
       "# a provider's file\n[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
       "Address = 10.2.0.2/32, fd00::2/128\nDNS = 10.2.0.1, lan\nMTU = 1380\n\n[Peer]\n"
       "PublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nPresharedKey = "
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/0, ::/0\n"
       "Endpoint = vpn.example:51820\nPersistentKeepalive = 25\n[Peer]\nPublicKey = x\n");
  // The type goes in byte 0 and bytes 1 to 3 stay zero, as WireGuard reserves them. The rest is a
  // fixed pattern, 28 at byte 4 and 35 at byte 5, so every run writes the same seeds. size must be
  // at least 1.
  auto msg = [](uint8_t type, size_t size) {
    std::string m(size, '\x00');
    m[0] = char(type);
    for (size_t i = 4; i < size; i++) m[i] = char(i * 7);
    return m;
  };
  // 148 bytes of type 1, and below it 92 bytes of type 2, are the two shapes for which
  // fuzz_wgmessage writes a valid mac1 into the message. With another size the pattern bytes would
  // stay there and the message would not get past that check.
  seed("wgmessage", "initiation", msg(1, 148));
  seed("wgmessage", "response", msg(2, 92));
  seed("wgmessage", "cookie", msg(3, 64));
  // 32 bytes is the least a data message can have: a header of 16 and an authentication tag of 16
  // around nothing. The next seed adds 64 bytes of content.
  seed("wgmessage", "keepalive", msg(4, 32));
  seed("wgmessage", "data", msg(4, 32 + 64));
}

// ---- the local network ----

void dnsSeeds() {
  lan::mdns::Service sv;
  // \032 is the DNS text form of a space, written in decimal. The backslash is doubled so that the
  // escape reaches the encoder and is not resolved by the compiler.
  sv.instance = "Living\\032Room._brindel._tcp.local.";
  sv.host = "box.local.";
  sv.port = 7575;
  sv.addrs = {"10.0.0.2"};
  sv.txt = {"version=1.2.3"};
  seed("dns", "announcement", lan::dns::encode(lan::mdns::announcement(sv, 120)));
  // The same records with a lifetime of 0, which in mDNS tells the listeners to forget the
  // service.
  seed("dns", "goodbye", lan::dns::encode(lan::mdns::announcement(sv, 0)));
  // Encodes a message that holds only questions. Multicast queries normally carry the id 0, so the
  // callers below also pass other ids to cover queries of the ordinary kind.
  auto ask = [](std::vector<lan::dns::Question> qs, uint16_t id) {
    lan::dns::Message m;
    m.id = id;
    m.questions = std::move(qs);
    return lan::dns::encode(m);
  };
  seed("dns", "browse", ask({{lan::mdns::serviceName(), lan::dns::PTR, lan::dns::kClassIN}}, 0));
  seed("dns", "resolve", ask({{sv.instance, lan::dns::SRV, lan::dns::kClassIN},
                              {sv.instance, lan::dns::TXT, lan::dns::kClassIN},
                              {sv.host, lan::dns::A, lan::dns::kClassIN | lan::dns::kUnicastAnswer}}, 0x1234));
  seed("dns", "any", ask({{"_services._dns-sd._udp.local.", lan::dns::ANY, lan::dns::kClassIN}}, 7));
  // Names given as pointers to earlier ones, as other responders send them.
  std::string raw("\x00\x00\x84\x00\x00\x00\x00\x02\x00\x00\x00\x00", 12);
  // The header is 12 bytes, so this name starts at offset 12. The pointers c0 0c below refer to
  // exactly this place; bytes inserted before it would make them point elsewhere.
  raw += std::string("\x05local\x00", 7);
  // Type 12 (PTR), class 1, a lifetime of 0x78 = 120 seconds and a data length of 6, the size of
  // the name that follows. The lengths given to std::string are needed because the text contains
  // zero bytes.
  raw += std::string("\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x06", 10);
  // "\x03" stands apart from "box" because a hex escape takes every hex digit after it, and the b
  // would become part of the number.
  raw += std::string("\x03" "box\xc0\x0c", 6);
  // The same six bytes again, now as the owner name of the second record.
  raw += std::string("\x03" "box\xc0\x0c", 6);
  // Type 1 (A), class 1, 120 seconds and four bytes of data, the address 10.0.0.7.
  raw += std::string("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x0a\x00\x00\x07", 14);
  seed("dns", "pointers", raw);
}

// ---- trackers ----

std::string compactPeers(int n) {
  // Six bytes a peer: the address 10.0.x.y, then the port with its high byte first, 0x1ae1 = 6881.
  // The first peer is 10.0.0.1. The last byte is i % 256 + 1, which wraps to 0 at i = 255; the
  // callers ask for at most four peers.
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string{char(10), char(0), char(i / 256), char(i % 256 + 1), char(0x1a), char(0xe1)};
  return s;
}

std::vector<std::pair<std::string, std::string>> trackerAnswers() {
  using namespace kelvo;
  // Pairs of a seed name and a bencoded answer. bencodeSeeds() stores them bare and
  // httpTrackerSeeds() wraps the same bytes in HTTP responses, so an answer added here reaches
  // both targets.
  std::vector<std::pair<std::string, std::string>> a;
  a.push_back({"compact", encodeBencode(BencodeValue(BencodeDict{{"interval", BencodeValue(1800)}, {"min interval", BencodeValue(900)},
                                             {"complete", BencodeValue(5)}, {"incomplete", BencodeValue(2)},
                                             {"peers", BencodeValue(compactPeers(3))}}))});
  // The older form of the peers, a list of dictionaries and not one packed string, with an IPv4
  // and an IPv6 address.
  a.push_back({"dict-peers", encodeBencode(BencodeValue(BencodeDict{{"interval", BencodeValue(60)}, {"tracker id", BencodeValue("abc")},
                                               {"peers", BencodeValue(BencodeList{BencodeValue(BencodeDict{{"ip", BencodeValue("10.0.0.9")}, {"port", BencodeValue(6881)}}),
                                                                    BencodeValue(BencodeDict{{"ip", BencodeValue("::1")}, {"port", BencodeValue(51413)}})})}}))});
  // "retry in" is a string here, not an integer, so a reader meets a number in text form.
  a.push_back({"failure", encodeBencode(BencodeValue(BencodeDict{{"failure reason", BencodeValue("unregistered torrent")}, {"retry in", BencodeValue("30")}}))});
  // The external address is four raw bytes, 10.0.0.1. Its length is given because the zero bytes
  // would otherwise end the string.
  a.push_back({"warning", encodeBencode(BencodeValue(BencodeDict{{"interval", BencodeValue(1800)}, {"warning message", BencodeValue("slow down")},
                                            {"external ip", BencodeValue(std::string("\x0a\x00\x00\x01", 4))},
                                            {"peers", BencodeValue(compactPeers(2))}}))});
  return a;
}

void bencodeSeeds(const fs::path& src) {
  tableSeeds("bencode", tableStrings(src / "tests/kelvo", "bencode"));
  for (auto& [name, b] : trackerAnswers()) seed("bencode", name, b);
}

// Torrent files of the kinds the engine reads: one file, folders with padding, UTF-8 names,
// tiers and web seeds; and their info dictionaries alone.
void metainfoSeeds(const fs::path& src) {
  using namespace kelvo;
  // Forty bytes of "pieces" are two SHA-1 hashes, so with pieces of 16384 bytes the files of a
  // torrent must add up to between 16385 and 32768 bytes to match. The keys in extra are set last
  // and replace equal ones.
  auto info = [](BencodeDict extra) {
    BencodeDict d{{"piece length", BencodeValue(16384)}, {"pieces", BencodeValue(std::string(40, 'h'))}, {"name", BencodeValue("seed")}};
    for (auto& [k, v] : extra) d[k] = v;
    return d;
  };
  // Leaves "attr" out when it is empty, so that ordinary files have no such key; "p" marks a
  // padding file.
  auto entry = [](int64_t length, BencodeList path, std::string attr = "") {
    BencodeDict e{{"length", BencodeValue(length)}, {"path", BencodeValue(std::move(path))}};
    if (!attr.empty()) e["attr"] = BencodeValue(attr);
    return BencodeValue(std::move(e));
  };
  // In "folders" the padding fills the first piece exactly, 10000 + 6384 = 16384, and the last
  // path holds a "." and an empty part. "utf8" gives names in both the plain and the utf-8 keys.
  // The totals, 20000, 19384 and 20000 bytes, each need two pieces.
  std::vector<std::pair<std::string, BencodeDict>> infos = {
      {"single", info({{"length", BencodeValue(20000)}, {"private", BencodeValue(1)}})},
      {"folders", info({{"files", BencodeValue(BencodeList{entry(10000, {"a b", "ünï.bin"}), entry(6384, {"pad"}, "p"),
                                             entry(3000, {"c", ".", "", "d"})})}})},
      {"utf8", info({{"name.utf-8", BencodeValue("名前")}, {"files", BencodeValue(BencodeList{BencodeValue(BencodeDict{{"length", BencodeValue(20000)}, {"path", BencodeValue(BencodeList{"x"})},
                                                                              {"path.utf-8", BencodeValue(BencodeList{"ẋ"})}})})}})},
  };
  // Each dictionary is used twice, alone and inside a whole torrent, so d is copied into the
  // values and not moved.
  for (auto& [name, d] : infos) {
    seed("metainfo", "info-" + name, encodeBencode(BencodeValue(d)));
    // The lists mix schemes on purpose: an ftp address among the trackers and a udp address among
    // the web seeds, each beside an http one.
    BencodeDict top{{"info", BencodeValue(d)}, {"announce", BencodeValue("http://127.0.0.1:9/a")},
             {"announce-list", BencodeValue(BencodeList{BencodeValue(BencodeList{"http://127.0.0.1:9/a", "ftp://x"}), BencodeValue(BencodeList{"udp://127.0.0.1:9"})})},
             {"url-list", BencodeValue(BencodeList{"http://127.0.0.1:9/s", "udp://no"})}};
    seed("metainfo", "torrent-" + name, encodeBencode(BencodeValue(top)));
  }
  tableSeeds("metainfo", tableStrings(src / "tests/kelvo", "metainfo"));
}

void httpTrackerSeeds() {
  for (auto& [name, b] : trackerAnswers()) {
    // The length is taken from the body, so the head stays right when an answer in
    // trackerAnswers() changes.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n";
    // The leading byte is made with std::string(1, '\0') because a literal "\0" would convert to
    // an empty string and the byte would be lost.
    seed("httptracker", name, std::string(1, '\0') + head + b);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    // A chunk's size is written in hex: a body of 100 bytes begins with "64". After the body, a
    // chunk of size 0 and an empty line end the message.
    std::snprintf(size, sizeof size, "%zx\r\n", b.size());
    seed("httptracker", name + "-chunked", std::string(1, '\1') + chunked + size + b + "\r\n0\r\n\r\n");
  }
  seed("httptracker", "redirect", std::string(1, '\0') + "HTTP/1.1 302 Found\r\nLocation: /other?x=1\r\nContent-Length: 0\r\n\r\n");
  // HTTP/1.0 without a Content-Length: the body lasts until the connection ends.
  seed("httptracker", "not-found", std::string(1, '\2') + "HTTP/1.0 404 Not Found\r\n\r\nno such tracker");
}

void udpTrackerSeeds() {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // Frames one datagram in the input: a byte of flags, its length in two bytes with the high one
  // first, then its bytes. Several framed datagrams in a row make up a script.
  auto datagram = [](uint8_t flags, const std::string& d) {
    return std::string{char(flags), char(d.size() >> 8), char(d.size() & 0xff)} + d;
  };
  // The reply to a connect request: action 0, transaction 0, and an eight-byte connection id, 16
  // bytes in all.
  std::string connect = be32(0) + be32(0) + be32(0x01020304) + be32(0x05060708);
  // The reply to an announce: action 1, transaction 0, an interval of 1800 seconds, 3 leechers, 7
  // seeders, then four peers. That is 20 + 24 = 44 bytes, framed as 00 2c.
  std::string announce = be32(1) + be32(0) + be32(1800) + be32(3) + be32(7) + compactPeers(4);
  // Action 3 is an error. Its message is itself a bencoded dictionary here and not plain text.
  std::string error = be32(3) + be32(0) + kelvo::encodeBencode(kelvo::BencodeValue(
                          kelvo::BencodeDict{{"failure reason", kelvo::BencodeValue("banned")}}));
  seed("udptracker", "announce", datagram(1, connect) + datagram(1, announce));
  seed("udptracker", "error", datagram(1, connect) + datagram(1, error));
  seed("udptracker", "two", datagram(1, connect) + datagram(5, announce) + datagram(1, announce));
  // The last datagram is cut to 12 of its 16 bytes, so half of the connection id is missing.
  seed("udptracker", "stray", datagram(2, connect) + datagram(0, connect) + datagram(1, connect.substr(0, 12)));
}

// Datagrams to a DHT node: queries of every kind, and answers to its bootstrap queries
// ("$t": the transaction id the node used towards that sender).
void dhtSeeds() {
  using kelvo::BencodeDict;
  using kelvo::BencodeList;
  using kelvo::BencodeValue;
  // The same framing as for the UDP tracker, but the first byte says which sender the datagram
  // comes from.
  auto datagram = [](uint8_t sender, const std::string& d) {
    return std::string{char(sender), char(d.size() >> 8), char(d.size() & 0xff)} + d;
  };
  // Builds a query or an answer: y is the kind, key names the dictionary that holds the body, and
  // q, the name of the query, is set only when given.
  auto msg = [](const std::string& y, const std::string& key, BencodeDict body, const std::string& q = "") {
    BencodeDict d{{"t", BencodeValue("aa")}, {"y", BencodeValue(y)}, {key, BencodeValue(std::move(body))}};
    if (!q.empty()) d["q"] = BencodeValue(q);
    std::string s = kelvo::encodeBencode(BencodeValue(std::move(d)));
    // An answer must repeat the id the node chose, which is not known while the seeds are written,
    // so the encoded "2:aa" gives way to the marker. The search cannot miss, because "t" was set
    // to "aa" just above. Until the marker is filled in, the text is not valid bencode.
    if (y == "r") s.replace(s.find("1:t2:aa"), 7, "1:t$t");
    return s;
  };
  std::string id(20, 'x'), ih(20, 'h');
  std::string nodes = std::string(20, 'n') + std::string("\x0a\x00\x00\x09\x1a\xe1", 6);
  seed("dht", "queries",
       datagram(1, msg("q", "a", {{"id", BencodeValue(id)}}, "ping")) +
           datagram(1, msg("q", "a", {{"id", BencodeValue(id)}, {"target", BencodeValue(ih)}}, "find_node")) +
           datagram(2, msg("q", "a", {{"id", BencodeValue(id)}, {"info_hash", BencodeValue(ih)}}, "get_peers")) +
           datagram(2, msg("q", "a", {{"id", BencodeValue(id)}, {"info_hash", BencodeValue(ih)}, {"port", BencodeValue(int64_t(6881))},
                                      {"token", BencodeValue("t")}}, "announce_peer")));
  seed("dht", "answers",
       datagram(0, msg("r", "r", {{"id", BencodeValue(id)}})) +
           datagram(0, msg("r", "r", {{"id", BencodeValue(id)}, {"nodes", BencodeValue(nodes)}})) +
           datagram(0, msg("r", "r", {{"id", BencodeValue(id)}, {"token", BencodeValue("tok")},
                                      {"values", BencodeValue(BencodeList{BencodeValue(std::string("\x0a\x00\x00\x07\x1a\xe1", 6))})}})));
  seed("dht", "error", datagram(3, "d1:eli201e7:Generice1:t2:aa1:y1:ee"));
}

// An opening of a peer's connection: the plain handshake, and the start of an encrypted one.
void mseSeeds() {
  // The plain handshake is 68 bytes: the length 19, the protocol name, 8 reserved bytes, the info
  // hash and the peer id. "\x13" is a literal of its own because the B after it is also a hex
  // digit.
  std::string hs = std::string("\x13" "BitTorrent protocol") + std::string(8, '\0') + std::string(20, '\x42') +
                   std::string(20, 'p');
  seed("mse", "plain", std::string(1, '\0') + hs);
  seed("mse", "plain-forced", std::string(1, '\x08') + hs);
  // 96 bytes is the size of the Diffie-Hellman key of 768 bits that opens an encrypted connection.
  // The next seed adds 512 bytes, the longest padding the protocol lets follow it.
  std::string key(96, '\x07');
  seed("mse", "key-and-pad", std::string(1, '\0') + key + std::string(512, 'z'));
  seed("mse", "incoming-key", std::string(1, '\x05') + key + std::string(40, '\x01'));
}

// Extension messages and bitfields as peers send them (first byte even), and whole streams
// of messages for the connection's reader (first byte odd, then the size of its reads).
void peerwireSeeds() {
  std::string payload(1, '\0');
  // This handshake gives ut_metadata the number 1 and ut_pex the number 2. The two seeds below put
  // the same numbers in their second byte.
  seed("peerwire", "handshake", payload + std::string(1, '\0') + "d1:md11:ut_metadatai1e6:ut_pexi2ee13:metadata_sizei31e4:reqqi250e1:v5:x 1.0e");
  // A metadata piece is a dictionary with the raw bytes directly behind it: total_size is 3 and
  // "abc" follows the closing e, so the reader must know where the dictionary ends.
  seed("peerwire", "metadata", payload + std::string(1, '\1') + "d8:msg_typei1e5:piecei0e10:total_sizei3ee" + "abc");
  seed("peerwire", "pex", payload + std::string(1, '\2') + "d5:added6:\x01\x02\x03\x04\x1a\xe1" "7:dropped0:e");
  seed("peerwire", "bits", payload + std::string("\x00\x0a\xff\xff"));
  // The length in front counts the id byte as well as the payload, hence the + 1: a message with
  // id 1 and no payload is 00 00 00 01 01.
  auto msg = [](uint8_t id, const std::string& p) {
    uint32_t n = uint32_t(p.size() + 1);
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + char(id) + p;
  };
  // Three numbers of four bytes, as a block request has them: piece 1, offset 0, length 16.
  std::string be12(12, '\0');
  be12[3] = 1, be12[11] = 16;
  // The four zero bytes are a keep-alive, a message of length 0 without an id. After it come an
  // unchoke, a have for piece 7, a bitfield, a request, a block of 40 bytes behind its 8 bytes of
  // piece and offset, and messages with the ids 13, 20 and 16.
  std::string s = std::string(4, '\0') + msg(1, "") + msg(4, std::string("\0\0\0\x07", 4)) + msg(5, "\xff\xf0") +
                  msg(6, be12) + msg(7, std::string(8, '\0') + std::string(40, 'b')) + msg(13, "skip") +
                  msg(20, std::string(1, '\0') + "d1:md6:ut_pexi2eee") + msg(16, be12);
  seed("peerwire", "stream", std::string("\x01\x10") + s);
  seed("peerwire", "stream-bytewise", std::string("\x01\x00") + s);
  // The length field claims 4 GiB less one byte, yet only the id 20 and a single character follow.
  // A reader that reserved memory by the claimed length would show it here.
  seed("peerwire", "huge-extension", std::string("\x01\xff") + std::string("\xff\xff\xff\xff\x14", 5) + "d");
}

void blocklistSeeds(const fs::path& src) {
  tableSeeds("blocklist", tableStrings(src / "tests/kelvo", "blocklist"));
  seed("blocklist", "list", "# blocked\n10.0.0.0/8\n192.168.1.0/24\r\n  1.2.3.4/32  \n::1/128\n0.0.0.0/0\nnonsense\n");
}

void urlSeeds(const fs::path& src) {
  std::vector<std::string> urls;
  // The whole folder is searched, not just the sources about URLs, because addresses stand in many
  // tables. A colon is enough to keep a string, so forms such as host:port are taken too.
  for (auto& s : tableStrings(src / "tests/kelvo"))
    if (s.find("://") != std::string::npos || s.find(':') != std::string::npos) urls.push_back(s);
  if (fs::exists(src / "tests/base"))
    for (auto& s : tableStrings(src / "tests/base", "url"))
      if (s.find(':') != std::string::npos) urls.push_back(s);
  // Called once, with the strings of both folders in one list, because a second call would number
  // from 0 again and overwrite the first files.
  tableSeeds("url", urls);
  seed("url", "v6", "udp://[2001:db8::1]:6969/announce?passkey=abc#frag");
  // %zz is no valid percent escape, while %20 in the path is one.
  seed("url", "user", "http://user:pw@tracker.example:8080/a%20b?x=1&y=%zz");
}

void magnetSeeds(const fs::path& src) {
  std::vector<std::string> links;
  for (auto& s : tableStrings(src / "tests/kelvo", "magnet"))
    if (s.find("magnet:") != std::string::npos) links.push_back(s);
  tableSeeds("magnet", links);
  seed("magnet", "full",
       "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=A+b%26c&tr=udp%3A%2F%2Ft%3A1&tr.0=http://a/"
       "&tr.0=http://b/&x.pe=1.2.3.4:5&xt=urn:btmh:1220aa");
}

// ---- the journal ----

void journalSeeds() {
  auto rec = [](int64_t n, std::string l, std::string s, std::string m, std::vector<std::string> more = {}) {
    journal::Record r;
    r.N = n;
    // Times are one second apart and rise with the number. They come from a constant and not from
    // the clock, so every run writes the same file.
    r.T = 1700000000000 + n * 1000;
    r.level = std::move(l);
    r.system = std::move(s);
    r.msg = std::move(m);
    r.more = std::move(more);
    return journal::encodeRecord(r);
  };
  // Each record brings something else for the reader: characters that JSON or HTML escape, further
  // lines, letters outside ASCII, a terminal hyperlink and a colour code. The literal is split
  // before "code" because its c is a hex digit.
  std::string lines = rec(1, "info", "server", "Listening on http://127.0.0.1:7575") + "\n" +
                      rec(2, "warn", "encode", "Slow encode of <Movie> & \"friends\"") + "\n" +
                      rec(3, "error", "playback", "Playback failed", {"at segment 4", "Retry later"}) + "\n" +
                      rec(4, "debug", "db", "\xc3\x9cn\xc3\xaf" "code \xc3\x84RGER") + "\n" +
                      rec(5, "info", "catalog", "See \x1b]8;;http://x.example/\x1b\\the docs\x1b]8;;\x1b\\") + "\n" +
                      rec(6, "info", "server", "\x1b[33mcoloured\x1b[0m word") + "\n";
  // Uploads: the Content-Type line, then the body.
  seed("multipart", "photo",
       "multipart/form-data; boundary=b0undary\n--b0undary\r\nContent-Disposition: form-data; name=\"account_pin\"\r\n\r\n"
       "2468\r\n--b0undary\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"me.jpg\"\r\nContent-Type: "
       "image/jpeg\r\n\r\n\xFF\xD8\xFF\xD9\r\n--b0undary--\r\n");
  // The boundary holds a semicolon, so it reads right only when the quotes are honoured. There is
  // also text before the first part, and a part without headers.
  seed("multipart", "quoted", "multipart/form-data; boundary=\"a;b\"\npreamble\r\n--a;b\r\n\r\nno head\r\n--a;b--");
  // The first line is the query: seven fields parted by six tabs, all empty here. The log lines
  // follow it.
  seed("journal", "all", "\t\t\t\t\t\t\n" + lines);
  seed("journal", "warn", "warn\tslow\tencode,playback\t\t\t10\t\n" + lines);
  // Searches for a word that is wrapped in colour codes in the sixth record; the "torn" seed does
  // the same with the word inside the hyperlink of the fifth.
  seed("journal", "text", "\tcoloured\t\t\t\t\t\n" + lines);
  seed("journal", "before", "debug\t\t\t5\t1\t3\t3600\n" + lines);
  // Ends in the first 30 bytes of a record without a line feed, as a log looks when a write was
  // cut off.
  seed("journal", "torn", "info\tdocs\t\t\t\t\t\n" + lines + lines.substr(0, 30));
}

// ---- HTTP requests ----

void httpSeeds(const fs::path& src) {
  // Each text is a request line, headers, an empty line and a body, with bare line feeds. Between
  // them they cover weak and strong tags, the three date forms of HTTP, ranges from the start and
  // from the end, and proxy headers. The size 4611686018427387904 is 2^62, close to where 64-bit
  // sums overflow.
  std::vector<std::string> reqs = {
      "GET /media/a%20b/c.mp4?x=1&y=a+b\nRange: bytes=0-99\nIf-Range: \"v1\"\nX-Fuzz-ETag: \"v1\"\n\n",
      "GET /files/x\nRange: bytes=0-0,-1, 5-\nX-Fuzz-Size: 4611686018427387904\n\n0123456789",
      "GET /x\nIf-None-Match: W/\"a\", \"b\"\nX-Fuzz-ETag: W/\"b\"\n\n",
      "PUT /x\nIf-Match: \"a\", *\nX-Fuzz-ETag: \"z\"\n\n",
      "GET /x\nIf-Modified-Since: Tue, 15 Nov 2023 08:12:31 GMT\n\nbody",
      "GET /x\nIf-Unmodified-Since: Sunday, 06-Nov-94 08:49:37 GMT\n\n",
      "GET /x\nIf-Range: Sun Nov  6 08:49:37 1994\nRange: bytes=-5\n\nhello world",
      "GET /api/status\nX-Forwarded-For: 203.0.113.9, 10.0.0.1\nX-Fuzz-Peer: 10.0.0.1:5000\nX-Fuzz-Trusted: 10.0.0.0/8\n\n",
      "GET /\nForwarded: for=\"[2001:db8::1]:443\";proto=https, for=192.168.1.4\nX-Real-IP: 10.1.1.1\nX-Fuzz-Peer: [::1]:9\nX-Fuzz-Trusted: ::1/128\n\n",
      "POST /api/items?ids=1,2\nContent-Type: application/json\nX-Brindel: 1\n\n{\"name\":\"x\",\"n\":[1,2.5,null,true],\"o\":{}}",
      "GET http://host.example:80/abs/path?q=%41\n\n",
  };
  for (size_t i = 0; i < reqs.size(); ++i) seed("http", "request-" + std::to_string(i), reqs[i]);
  // Counts just the strings that are kept, so the names run on without gaps.
  size_t k = 0;
  for (auto& s : tableStrings(src / "tests/http", "files"))
    if (s.starts_with("bytes=")) seed("http", "range-" + std::to_string(k++), "GET /x\nRange: " + s + "\n\n0123456789abcdef");
}

// ---- ffprobe ----

void probeSeeds(const fs::path& src, const std::string& probe) {
  seed("probe", "sample", probe);
  // The raw string needs the delimiter j: the text "(HDR10+)" is followed by a quote, and that
  // pair would end a raw string without a delimiter.
  seed("probe", "frame", R"j({"frames":[{"color_transfer":"smpte2084","color_primaries":"bt2020","color_space":"bt2020nc","color_range":"tv","side_data_list":[{"side_data_type":"Mastering display metadata","red_x":"34000/50000","max_luminance":"10000000/10000"},{"side_data_type":"Content light level metadata","max_content":1000,"max_average":400},{"side_data_type":"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)"}]}]})j");
  size_t k = 0;
  for (auto& s : tableStrings(src / "tests/ff", "probe"))
    if (s.starts_with("{")) seed("probe", "table-" + std::to_string(k++), s);
}

// ---- subtitles ----

void subsSeeds(const fs::path& src) {
  size_t v = 0, a = 0;
  // One pass serves two targets, with a counter for each. A string that has both an arrow and a
  // "Dialogue:" goes to both.
  for (auto& s : tableStrings(src / "tests/subs", "vtt")) {
    if (s.find("-->") != std::string::npos || s.starts_with("WEBVTT")) seed("vtt", "table-" + std::to_string(v++), s);
    if (s.find("Dialogue:") != std::string::npos || s.find("Comment:") != std::string::npos)
      seed("ass", "table-" + std::to_string(a++), s);
  }
  // The Dialogue line ends in CR LF and the others in LF, so a reader that expects one kind of
  // line end throughout is put to the test.
  seed("ass", "script",
       "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname\nStyle: Default,Arial\n\n[Events]\n"
       "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
       "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hello\r\nComment: 1,0:00:02.50,0:00:04.00,Default,,0,0,0,,x\n");

  using namespace substreams;
  using subsfuzz::frame;
  seed("pgs", "shown-cleared", frame(1, 0, showRect(720, 480, 100, 400, 200, 30)) + frame(3.5, 0, clearSet(720, 480)));
  // The second object is placed at 15,12 and the first covers 10 by 10 pixels from 10,10, so the
  // two overlap and the order of drawing matters.
  seed("pgs", "two-objects-cropped",
       frame(0, 2, pcs(720, 480, 0x80, {{1, 10, 10}, {2, 15, 12, true, 1, 1, 5, 5}}) +
                       pds({{1, 235, 128, 128, 255}, {2, 16, 128, 128, 255}}) + ods(1, 10, 10, rleRect(10, 10, 1)) +
                       ods(2, 10, 10, rleRect(10, 10, 2))));
  // The picture data is cut after ten bytes and sent in two segments: 0x80 marks the first and
  // 0x40 the last. Only the first gives the width and height. The later frame shows object 3 at a
  // new place without sending it again.
  std::string rle = rleRect(8, 6, 1);
  seed("pgs", "fragments",
       frame(0, 0, pcs(720, 480, 0x80, {{3, 0, 0}}) + pds({{1, 235, 128, 128, 255}}) +
                       ods(3, 8, 6, rle.substr(0, 10), 0x80) + ods(3, 0, 0, rle.substr(10), 0x40)) +
           frame(2, 0, pcs(720, 480, 0, {{3, 20, 20}})));
  std::string sup = supFile({{1, showRect(720, 480, 1, 2, 3, 4)}});
  seed("pgs", "sup-file", frame(0, 0, sup));

  DVDUnit u;
  // Both ends are included: 200 pixels wide and 30 lines high, which the two interlaced fields
  // share with 15 lines each.
  u.x1 = 100, u.x2 = 299, u.y1 = 400, u.y2 = 429;
  u.top = dvdField(15, 20, 100);
  u.bottom = dvdField(15, 20, 100);
  u.stopDelay = 219;
  seed("dvd", "shown", std::string(1, '\0') + frame(1, 0, dvdUnit(u)));
  // The same unit is changed from seed to seed, so the order counts: this one has no stop time but
  // a start delay, and "no-area" below keeps both of these and also loses its area.
  u.stopDelay = -1;
  u.startDelay = 88;
  seed("dvd", "no-stop-two", std::string(1, '\2') + frame(1, 2, dvdUnit(u)) + frame(3, 0, dvdUnit(u)));
  u.area = false;
  seed("dvd", "no-area", std::string(1, '\1') + frame(1, 0, dvdUnit(u)));
}

// ---- the server's own readers ----

// Each string behind each of the given selector bytes, which a target reads first.
void selectedSeeds(const std::string& target, const std::string& name, const std::vector<std::string>& strings,
                   std::initializer_list<int> selectors) {
  // Writes every string once for each selector: 50 strings with the selectors {0, 1} make 100
  // files. The selector and the index are both part of the name, so no two of one call collide.
  for (int k : selectors)
    for (size_t i = 0; i < strings.size(); ++i)
      seed(target, name + "-" + std::to_string(k) + "-" + std::to_string(i), std::string(1, char(k)) + strings[i]);
}

void connSeeds() {
  seed("conn", "get", "GET /all HTTP/1.1\r\nHost: a\r\n\r\n");
  seed("conn", "post", "POST /read/3 HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world");
  // Chunks of 5 and 6 bytes give the same 11 bytes as the body of the "post" seed. The second size
  // carries an extension, and a trailer follows the last chunk.
  seed("conn", "chunked",
       "POST /read/2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n"
       "Trailer: 1\r\n\r\n");
  // Three requests without a pause. "abcd" runs straight into the next GET, so its start is found
  // only by counting the Content-Length.
  seed("conn", "pipelined",
       "GET /stream HTTP/1.1\r\nHost: a\r\n\r\nPOST /none HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd"
       "GET /all HTTP/1.0\r\n\r\n");
  seed("conn", "continue",
       "PUT /all HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  seed("conn", "unread",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /throw HTTP/1.1\r\n\r\n");
  // Each request reverses the default of its version: HTTP/1.0 closes unless asked to stay,
  // HTTP/1.1 stays unless asked to close.
  seed("conn", "keepalive", "GET /read HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /all HTTP/1.1\r\nConnection: close\r\n\r\n");
}

void apiSeeds() {
  // The route numbers of fuzz_api's table, each with bodies of its own and of others.
  const std::vector<std::pair<int, std::string>> bodies = {
      {0, R"({"username":"viewer","password":"wrong password"})"},
      {1, R"({"username":"root","name":"Root","password":"a long password","ui_lang":"en","birthdate":"1990-02-03","timezone":"Europe/Paris"})"},
      {2, R"({"on":true})"},
      {3, R"({"cut":2})"},
      {4, R"({"layout":"grid"})"},
      {5, R"({"media_id":1,"position":12.5,"token":"x","paused":false,"waiting":true,"end":false,"buffer":3,"tz":"UTC","drive":"d","shown":1,"cuts":2,"cut_s":1.5,"sound":0})"},
      {6, R"({"media_id":1,"position":30,"at":1700000000})"},
      {7, R"({"kind":"video","height":720,"codecs":["h264","hevc"]})"},
      {8, R"({"media":[1,2,3]})"},
      {9, R"({"media_id":1,"kind":"audio","lang":"fr","forced":false,"sdh":true})"},
      {10, R"({"detail":"stalled for 4 s"})"},
      {11, R"({"id":3})"},
      {12, R"({"video":1,"audio":[2],"subs":[3,4],"container":"mkv"})"},
      {13, R"({"days":30})"},
      {14, R"({"name":"Living room","public":true})"},
      {15, R"({"improved":true})"},
      {16, R"({"step":"library"})"},
  };
  // Byte 0 is the route, byte 1 one of three values for the caller. With 17 routes and two bodies
  // for each pair this makes 102 seeds.
  for (auto& [route, body] : bodies)
    for (char who : {'\0', '\1', '\2'}) {
      // The braces build the string from single characters, so route 0 and caller 0 stay in it as
      // zero bytes.
      seed("api", "route" + std::to_string(route) + "-" + std::to_string(int(who)), std::string{char(route), who} + body);
      // The same body for every route, with numbers that do not fit where a small integer is
      // expected: 1e300 is a double alone, and 9223372036854775807 is the largest signed 64-bit
      // value.
      seed("api", "huge" + std::to_string(route) + "-" + std::to_string(int(who)),
           std::string{char(route), who} + R"({"media_id":1e300,"position":-1e308,"at":9223372036854775807,"height":1e19,"video":1e300,"days":-1})");
    }
  // Here the request line comes from the seed, behind the byte 255, which is outside the table
  // above. The names use the running total of seeds to be unique, so a seed added to an earlier
  // step renames these files.
  for (std::string line : {"GET /api/works/1?caps=%7B%22codecs%22%3A%5B%22h264%22%5D%7D", "GET /hls/abc/master.m3u8?start=12.5",
                           "GET /api/search?q=silent%20harbor", "GET /api/../api/./me", "GET //static/../index.html",
                           "DELETE /api/admin/stores/999999", "GET /assets/%2e%2e/%2e%2e/etc/passwd"})
    seed("api", "line-" + std::to_string(written), std::string{char(255), '\1'} + line + "\n{}");
}

void tokenSeeds() {
  // Three fields parted by zero bytes, the last of them 48 raw bytes. The zero bytes are added as
  // characters, since inside a literal they would end the text.
  seed("tokens", "fields", std::string("\1p") + '\0' + "abcdef0123456789" + '\0' + std::string(48, '\1'));
  seed("tokens", "dots", std::string("\1p.x") + '\0' + "ab.cd" + '\0' + std::string(48, '\xff'));
  // The escape is a literal of its own because the 7 after it would otherwise be read as a hex
  // digit.
  seed("tokens", "source", "\x01" "7.12.1800000000");
  seed("tokens", "cookie", std::string(1, '\0') + "brindel_session=abc; __Host-brindel_session=\"def\"; other=1");
  seed("tokens", "bearer", std::string(1, '\0') + "Bearer token-text");
  seed("tokens", "play", std::string(1, '\0') + "cC4xLjIuMy4xODAwMDAwMDAwLmFiY2QuMC4w.AAAAAAAAAAAAAAAAAAAAAAAA");
}

void workerSeeds() {
  // The worker seeds have no leading byte: fuzz_worker reads the whole input as each kind of
  // record in turn, and also as a file name.
  seed("worker", "hello",
       R"({"name":"den","version":"1.2.0","slots":2,"caps":{"encoders8":["libx264"],"encoders10":["libx265"]},"refresh":true})");
  seed("worker", "claim", R"({"task":{"chunk_id":4,"job_id":2,"media_id":9,"pass":0,"index":1,"count":3,"title":"A","range":{"Start":0,"End":12.5},"source":"/api/worker/source/4?t=x","probe":null,"analysis":null,"rungs":[],"mode":"crf","trick":10,"hw_decode":true,"signature":{"ffmpeg":"5.1","mode":"crf","encoders":{"hevc/10":"libx265"}}},"slots":1,"drain":true})");
  seed("worker", "progress", R"({"progress":0.5,"speed":1.25})");
  // The names cover what fileName() in the target aborts on if it were accepted as it stands:
  // climbing out, a doubled slash, a lone dot, an absolute path and a colon.
  seed("worker", "done", R"({"files":["video_0.mp4","../x","a/./b//c",".","/etc/passwd","c:d"]})");
  seed("worker", "fail", R"({"error":"encoder crashed"})");
  // Not JSON, so only the file name check has work to do. The two steps up leave the folder, since
  // "seg" accounts for just one of them.
  seed("worker", "name", "seg/../../init.mp4");
}

void filesSeeds(const fs::path& src) {
  // The selectors decide which reader gets the strings, so each table goes to the readers whose
  // input it resembles. The hand-written seeds below begin with the same kind of byte.
  selectedSeeds("files", "sidecars", tableStrings(src / "tests/server", "sidecars"), {0, 1});
  selectedSeeds("files", "stored", tableStrings(src / "tests/server", "storednames"), {3, 4, 5});
  selectedSeeds("files", "chapters", tableStrings(src / "tests/norm", "chaptitles"), {2});
  selectedSeeds("files", "text", tableStrings(src / "tests/subs", "text"), {1});
  seed("files", "chapters", "\2Chapter 1\nChapter 2\nChapter 3\nThe End\n00:12:30.000\nPart IV");
  seed("files", "source", "\4{\n  \"source\": \"Films/A.mkv\",\n  \"size\": 123,\n  \"duration\": 61.5,\n  \"chapters\": [{\"start\":0}],\n  \"chapter_names\": [\"One\"]\n}");
  seed("files", "mark", "\6{\"id\":\"0123456789abcdef\",\"install\":\"fedcba9876543210\",\"seen\":1700000000}");
  // After the selector come three MP4 boxes: ftyp of 16 bytes, an empty moov of 8, and an mdat
  // whose size field is 1, which means the real size follows in eight bytes: 4 + 4 + 8 + 2 = 18.
  std::string boxes = std::string("\7\0\0\0\x10" "ftypisom\0\0\0\0", 17) + std::string("\0\0\0\x08" "moov", 8) +
                      std::string("\0\0\0\x01" "mdat\0\0\0\0\0\0\0\x12" "ab", 18);
  seed("files", "boxes", boxes);
}

void fflogSeeds(const fs::path& src) {
  selectedSeeds("fflogs", "analysis", tableStrings(src / "tests/norm", "analysis"), {2, 3});
  selectedSeeds("fflogs", "audio", tableStrings(src / "tests/norm", "audio"), {0});
  selectedSeeds("fflogs", "levels", tableStrings(src / "tests/norm", "levels"), {4});
  selectedSeeds("fflogs", "scenes", tableStrings(src / "tests/norm", "scenes"), {1});
  selectedSeeds("fflogs", "read", tableStrings(src / "tests/subs", "read"), {5, 6});
  // The JSON stands behind a log line, as ffmpeg prints it, and its numbers are strings.
  seed("fflogs", "loudness",
       std::string(1, '\0') + "[Parsed_loudnorm_0 @ 0x55] \n{\n\t\"input_i\" : \"-23.54\",\n\t\"input_tp\" : \"-7.89\",\n\t\"input_lra\" : "
       "\"6.40\",\n\t\"input_thresh\" : \"-34.17\",\n\t\"output_i\" : \"-16.0\",\n\t\"target_offset\" : \"0.3\"\n}\n");
  seed("fflogs", "scenes",
       "\1[Parsed_metadata_1 @ 0x1] frame:12 pts:12 pts_time:4.8\nlavfi.scene_score=0.52\n[blackdetect @ 0x2] "
       "black_start:10 black_end:11.5 black_duration:1.5\n[silencedetect @ 0x3] silence_start: 20.1\n"
       "[silencedetect @ 0x3] silence_end: 22.4 | silence_duration: 2.3\n");
  seed("fflogs", "crop", "\2[Parsed_cropdetect_0 @ 0x1] x1:0 x2:1919 y1:140 y2:939 w:1920 h:800 x:0 y:140 pts:1 t:0.04 crop=1920:800:0:140\n");
  seed("fflogs", "idet",
       "\3[Parsed_idet_0 @ 0x1] Repeated Fields: Neither:  100 Top:     0 Bottom:     0\n"
       "[Parsed_idet_0 @ 0x1] Single frame detection: TFF:    10 BFF:     2 Progressive:    80 Undetermined:     8\n"
       "[Parsed_idet_0 @ 0x1] Multi frame detection: TFF:    12 BFF:     0 Progressive:    85 Undetermined:     3\n");
  // The second frame has a level of -inf, what ffmpeg prints for silence, so the reader meets a
  // number that is not finite.
  seed("fflogs", "levels", "\4frame:0 pts:0 pts_time:0\nlavfi.r128.M=-23.4\nframe:1 pts:1 pts_time:0.1\nlavfi.r128.M=-inf\nlavfi.r128.I=-22.0\n");
  // The JSON and the packets' bytes are parted by a zero byte. The sizes 3 and 2 add up to the
  // five letters behind it, and the second packet has no duration.
  seed("fflogs", "listing",
       std::string("\5{\"packets\":[{\"pts_time\":\"1.0\",\"duration_time\":\"2.0\",\"size\":\"3\"},{\"pts_time\":\"4\",\"size\":\"2\"}]}") + '\0' + "abcde");
  // Sixteen colours, the full palette of a DVD subtitle.
  seed("fflogs", "palette",
       "\6{\"streams\":[{\"extradata\":\"palette: 000000, ffffff, 808080, ff0000, 00ff00, 0000ff, 101010, 202020, 303030, "
       "404040, 505050, 606060, 707070, 909090, a0a0a0, b0b0b0\"}]}");
}

// The JSON texts of the clients' tests as answers to each of fuzz_services' calls.
void servicesSeeds(const fs::path& src) {
  std::vector<std::string> answers;
  // Takes only strings that look like a JSON object or array. The size limits drop "{}" and "[]",
  // which hold nothing, and texts of 8 KiB and more.
  for (auto& dir : {src / "tests/meta", src / "tests/server"})
    for (auto& x : tableStrings(dir))
      if (x.size() > 2 && (x[0] == '{' || x[0] == '[') && x.size() < 8192) answers.push_back(x);
  // These three must stay last in the list: the loop below gives the last three answers to every
  // call.
  answers.push_back(R"({"version":3,"titles":[{"status":"measured","id":"m1","sheet":"AQID","embedding":"AAAA","rating":7.5,"texts":{"en":{"summary":"A"}}}]})");
  answers.push_back(R"({"page":1,"results":[{"id":603,"title":"A","release_date":"1999-03-31","genre_ids":[1,2]}],"total_pages":1})");
  answers.push_back(R"({"data":[{"id":"1","attributes":{"language":"fr","files":[{"file_id":9,"file_name":"a.srt"}],"moviehash_match":true}}]})");
  // The other answers are dealt out in turn, which keeps the corpus small. With 40 answers, number
  // 20 goes to call 3 alone (20 % 17), while 37, 38 and 39 go to all 17 calls.
  for (int call = 0; call < 17; ++call)
    for (size_t i = 0; i < answers.size(); ++i)
      if (i % 17 == size_t(call) || i + 3 >= answers.size())
        seed("services", "answer-" + std::to_string(call) + "-" + std::to_string(i), std::string{char(call), '\0'} + answers[i]);
}

// Pictures in the three formats the image decoder takes, in the forms their writers use
// and in odd shapes: RGB, grey with alpha, 16 bits, palette and interlaced PNG, baseline,
// progressive, 4:4:4, grey and restart-marker JPEG, lossy, lossless and near-lossless
// WebP with alpha, an animated WebP, and pictures one pixel wide or high. libvips is not
// built for coverage, so these forms (with tests/fuzz/image.dict) are what the fuzzer
// starts from.
void imageSeeds() {
  // If libvips cannot start, there are no image seeds, but the seeders after this one still run.
  if (VIPS_INIT("fuzz_seeds") != 0) return;
  using Writer = int (*)(VipsImage*, void**, size_t*);
  struct Form {
    const char* name;
    bool alpha;  // the form takes the picture with its alpha band
    bool grey;
    // A plain function pointer, so the lambdas in the table must not capture anything. It returns
    // 0 on success and then hands over a buffer that the caller has to free.
    Writer write;
  };
  // The first entry has to stay a PNG writer without options: the 16-bit picture below is saved
  // through forms[0].
  static const Form forms[] = {
      {"rgb.png", false, false, [](VipsImage* im, void** b, size_t* l) { return vips_pngsave_buffer(im, b, l, nullptr); }},
      {"rgba.png", true, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_pngsave_buffer(im, b, l, "compression", 9, nullptr); }},
      {"grey-alpha.png", true, true, [](VipsImage* im, void** b, size_t* l) { return vips_pngsave_buffer(im, b, l, nullptr); }},
      {"palette.png", true, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_pngsave_buffer(im, b, l, "palette", TRUE, "bitdepth", 4, nullptr); }},
      {"interlaced.png", false, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_pngsave_buffer(im, b, l, "interlace", TRUE, nullptr); }},
      {"rgb.jpg", false, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_jpegsave_buffer(im, b, l, "Q", 80, nullptr); }},
      {"progressive.jpg", false, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_jpegsave_buffer(im, b, l, "interlace", TRUE, nullptr); }},
      {"444.jpg", false, false,
       [](VipsImage* im, void** b, size_t* l) {
         return vips_jpegsave_buffer(im, b, l, "Q", 95, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
       }},
      {"restart.jpg", false, false,
       [](VipsImage* im, void** b, size_t* l) {
         return vips_jpegsave_buffer(im, b, l, "restart_interval", 1, "optimize_coding", TRUE, nullptr);
       }},
      {"grey.jpg", false, true, [](VipsImage* im, void** b, size_t* l) { return vips_jpegsave_buffer(im, b, l, nullptr); }},
      {"lossy.webp", false, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_webpsave_buffer(im, b, l, "Q", 60, nullptr); }},
      {"alpha.webp", true, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_webpsave_buffer(im, b, l, "lossless", TRUE, nullptr); }},
      {"lossy-alpha.webp", true, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_webpsave_buffer(im, b, l, "alpha_q", 50, nullptr); }},
      {"near.webp", false, false,
       [](VipsImage* im, void** b, size_t* l) { return vips_webpsave_buffer(im, b, l, "near_lossless", TRUE, nullptr); }},
  };
  // A conversion that failed arrives as null and is skipped. A form that this build of libvips
  // cannot write gives no seed and stops nothing.
  auto save = [](const std::string& name, VipsImage* im, Writer write) {
    if (!im) return;
    void* buf = nullptr;
    size_t len = 0;
    if (write(im, &buf, &len) == 0 && buf) seed("image", name, std::string_view(static_cast<const char*>(buf), len));
    // g_free accepts null, so the failing case needs no branch. Clearing the error keeps messages
    // from piling up in libvips' buffer, which is shared by all later calls.
    g_free(buf);
    vips_error_clear();
  };
  struct Shape {
    int w, h;
  };
  for (Shape sh : {Shape{12, 10}, Shape{1, 1}, Shape{1, 37}, Shape{53, 1}, Shape{17, 13}}) {
    // libvips does not copy these pixels and reads them only when a picture is written, so px must
    // live until every image of this round has been released at the end of the loop.
    std::vector<uint8_t> px(size_t(sh.w) * size_t(sh.h) * 4);
    // Gives the four bands different values: 0, 57, 114 and 171 for the first pixel, then 28 for
    // the red of the second. The alpha therefore varies too.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + (i % 4) * 50);
    VipsImage* rgba = vips_image_new_from_memory(px.data(), px.size(), sh.w, sh.h, 4, VIPS_FORMAT_UCHAR);
    if (!rgba) continue;
    // States what the bare numbers mean; the colour conversions below start from this
    // interpretation.
    rgba->Type = VIPS_INTERPRETATION_sRGB;
    VipsImage *rgb = nullptr, *grey = nullptr, *greyA = nullptr, *rgb16 = nullptr;
    vips_extract_band(rgba, &rgb, 0, "n", 3, nullptr);
    vips_colourspace(rgb, &grey, VIPS_INTERPRETATION_B_W, nullptr);
    // The alpha band is carried through the conversion, so this picture has two bands and the grey
    // one above has one.
    vips_colourspace(rgba, &greyA, VIPS_INTERPRETATION_B_W, nullptr);
    vips_colourspace(rgba, &rgb16, VIPS_INTERPRETATION_RGB16, nullptr);
    std::string prefix = std::to_string(sh.w) + "x" + std::to_string(sh.h) + "-";
    // The two flags choose one of four pictures: grey with or without alpha, colour with or
    // without alpha.
    for (const Form& f : forms) save(prefix + f.name, f.grey ? (f.alpha ? greyA : grey) : (f.alpha ? rgba : rgb), f.write);
    save(prefix + "rgba16.png", rgb16, forms[0].write);
    // Derived images hold references to their sources, so the order of release does not matter.
    for (VipsImage* im : {rgba, rgb, grey, greyA, rgb16})
      if (im) g_object_unref(im);
  }
  // Three frames of 8 × 6 as one animated WebP.
  std::vector<uint8_t> frames(8 * 18 * 4);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = uint8_t(i * 13);
  if (VipsImage* strip = vips_image_new_from_memory(frames.data(), frames.size(), 8, 18, 4, VIPS_FORMAT_UCHAR)) {
    VipsImage* anim = nullptr;
    // The copy gives an image of its own whose metadata may be changed; images from elsewhere may
    // be shared inside libvips.
    if (vips_copy(strip, &anim, nullptr) == 0) {
      // A strip 18 lines high with pages of 6 lines is three frames to the WebP writer.
      vips_image_set_int(anim, "page-height", 6);
      save("animated.webp", anim, [](VipsImage* im, void** b, size_t* l) { return vips_webpsave_buffer(im, b, l, "Q", 50, nullptr); });
      g_object_unref(anim);
    }
    g_object_unref(strip);
  }
}

}  // namespace

// Model providers: the tables of the client's tests, and the two largest inputs they must
// refuse without growing: a run of 32 MiB of "[" and an event-stream line of 8 MiB + 1.
void llmSeeds(const fs::path& src) {
  // The same strings go to four targets, because each of those readers may be handed any text a
  // provider sends.
  auto strings = tableStrings(src / "tests/llm");
  tableSeeds("sse", strings);
  tableSeeds("errorbody", strings);
  tableSeeds("modeljson", strings);
  tableSeeds("chunk", strings);
  seed("sse", "stream", std::string(1, '\x07') + "event: x\ndata: {\"a\":1}\ndata: b\n\n: note\r\ndata:[DONE]\n\n");
  // "data: " is 6 bytes, so the line comes to exactly 8 MiB + 1 = 8388609 bytes, one over 8 MiB.
  seed("sse", "long-line", std::string(1, '\0') + "data: " + std::string((size_t(8) << 20) + 1 - 6, 'x') + "\n\n");
  const std::string brackets(size_t(32) << 20, '[');
  seed("modeljson", "brackets", brackets);
  seed("errorbody", "brackets", brackets);
  // An object stands in the thoughts before the real one, so a reader that simply takes the first
  // brace gets the wrong answer.
  seed("modeljson", "thoughts", "<think>{\"no\":1}</think>\n```json\n{\"yes\": [1, {\"b\": null}]}\n```");
  seed("errorbody", "object", R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota"}})");
}

// Well-formed answers of the services read through the stand-in (tests/fuzz/standin.h), each
// after the target's own leading bytes; the answers of one exchange are cut at 0xff.
void answerSeeds() {
  // The byte 0xff never occurs in UTF-8, so it cannot be part of a JSON answer and is free to
  // serve as the cut.
  const std::string ff = "\xff";
  seed("manifest", "ok", std::string{'\0'} + R"({"version":"1.4.2","date":"2026-11-02","notes":"Faster scans."})");
  seed("manifest", "build", std::string{'\0'} + R"({"version":"2.0.0-rc1+g1234","date":"","notes":""})");
  seed("naming", "check", std::string{'\0', '\0'} + R"({"name":"living-room","fqdn":"living-room.on.brindel.app","available":true})");
  seed("naming", "claimed", std::string{'\1', '\0'} + R"({"name":"living-room","fqdn":"living-room.on.brindel.app","token":"t0k"})");
  seed("naming", "status", std::string{'\3', '\0'} +
                               R"({"name":"a","fqdn":"a.on.brindel.app","ipv4":"203.0.113.4","shared":true,"port":7575,"updated":1766000000})");
  seed("naming", "probe", std::string{'\4', '\0'} + R"({"ipv4":{"address":"203.0.113.4:7575","ok":true,"certified":true},"ipv6":{"address":"[2001:db8::1]:7575","ok":false,"error":"refused"}})");
  seed("naming", "server", std::string{'\6', '\0'} + R"({"name":"a","url":"https://a.on.brindel.app","key":"k","replaced":["old"],"ways":[{"kind":"direct","url":"https://203-0-113-4.a.on.brindel.app:7575","ipv4":true,"checked":1766000000}]})");
  seed("naming", "refused", std::string{'\0', '\5'} + R"({"error":"this name is taken"})");
  seed("naming", "proof", std::string{'\7', '\0'} + R"({"name":"living-room.on.brindel.app","key":"MFkw","sig":"c2ln"})");
  seed("vpnlists", "countries", std::string{'\0', '\0'} + R"([{"id":74,"name":"France","code":"FR"},{"id":81,"name":"Germany","code":"DE"}])");
  // Call 2 asks for a server in a named country. The bodies stand in the order they are asked for:
  // the credentials, the countries, then the recommended servers. In another order each request
  // would get the wrong document.
  seed("vpnlists", "nord", std::string{'\2', '\0'} + R"({"nordlynx_private_key":"YWJj"})" + ff +
                               R"([{"id":74,"name":"France","code":"FR"}])" + ff +
                               R"([{"name":"France #1","station":"198.51.100.7","technologies":[{"identifier":"wireguard_udp","metadata":[{"name":"public_key","value":"cHVi"}]}]}])");
  seed("vpnlists", "pia", std::string{'\3', '\0'} + R"({"regions":[{"id":"fr","name":"France","country":"FR","port_forward":true,"servers":{"wg":[{"ip":"198.51.100.8","cn":"paris401"}]}}]})" + "\n");
  seed("vpnlists", "token", std::string{'\4', '\0'} + R"({"token":"abc"})");
  // A NAT-PMP reply of 16 bytes, the least the target allows to be accepted: version 0, 0x81 for
  // an answer to operation 1, result 0, a clock of 1, the port 51413 twice and a lifetime of 60
  // seconds.
  seed("vpnlists", "pmp", std::string{'\6', '\0'} + std::string("\0\x81\0\0\0\0\0\x01\xc8\xd5\xc8\xd5\0\0\0\x3c", 16));
  seed("vpnlists", "signature", std::string{'\7', '\0'} + R"({"status":"OK","payload":"eyJwb3J0Ijo0NzAwMX0=","signature":"c2ln"})");
  seed("stt", "words", std::string{'\0'} + R"({"language":"fr","duration":3.5,"words":[{"text":"Bonjour","start":0.1,"end":0.6,"confidence":0.9,"speaker":0},{"text":"Brindel","start":0.7,"end":1.2}]})");
  seed("acme", "account", std::string{'\0', '\0'} + R"({"status":"valid"})");
  seed("acme", "order", std::string{'\1', '\0'} + R"({"status":"valid"})" + ff +
                             R"({"status":"pending","finalize":"http://127.0.0.1:9/f","authorizations":["http://127.0.0.1:9/a"]})");
  seed("acme", "authz", std::string{'\3', '\0'} + R"({"status":"valid"})" + ff +
                             R"({"status":"pending","identifier":{"type":"dns","value":"a.on.brindel.app"},"challenges":[{"type":"tls-alpn-01","url":"u","token":"tok","status":"invalid","error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})");
  seed("acme", "badnonce", std::string{'\2', '\5'} + R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"again"})");
  // The order is first "processing" and then "valid" with a certificate address, so the client has
  // to ask again before it is done.
  seed("acme", "finalize", std::string{'\6', '\0'} + R"({"status":"valid"})" + ff + R"({"status":"processing"})" + ff +
                                R"({"status":"valid","certificate":"http://127.0.0.1:9/c"})");
  // Two protocol names, each behind its length: 2 for "h2" and 10 for "acme-tls/1". The second
  // literal starts anew because an a after \x0a would be taken as a hex digit.
  seed("acme", "alpn", std::string{'\x09', '\0'} + "\x02h2\x0a" "acme-tls/1");
  seed("upnp", "ssdp", std::string{'\0', '\0'} + "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n");
  // The service that maps ports sits three devices deep, as routers nest it, and its control
  // address is relative.
  seed("upnp", "description", std::string{'\1', '\0'} + R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device><deviceList><device><deviceList><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>)");
  seed("upnp", "external", std::string{'\2', '\0'} + R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:GetExternalIPAddressResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1"><NewExternalIPAddress>203.0.113.4</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>)");
  seed("upnp", "refused", std::string{'\2', '\x0a'} + R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)");
  // Five answers of one exchange. The film has a watched state with 600000000 ticks, 60 seconds at
  // 100 ns each; the episode covers two numbers, 1 to 2, and carries its path directly and not in
  // a media source.
  seed("jellyfin", "read", std::string{'\0'} + R"({"Id":"abc","ServerName":"Den","Version":"10.9.1"})" + ff +
                               R"([{"Name":"Films","Locations":["/media/films"]}])" + ff + R"({"PreferredMetadataLanguage":"fr","MetadataCountryCode":"FR"})" + ff +
                               R"([{"Id":"u1","Name":"Ann"}])" + ff +
                               R"({"Items":[{"Id":"i1","Name":"Silent Harbor","Type":"Movie","ProductionYear":1999,"ProviderIds":{"Tmdb":"603","Imdb":"tt0133093"},"MediaSources":[{"Path":"/media/films/Silent Harbor (1999).mkv","Size":1234}],"UserData":{"Played":true,"PlaybackPositionTicks":600000000,"LastPlayedDate":"2024-05-01T10:00:00.1234567Z","IsFavorite":true}},{"Id":"e1","Name":"Pilot","Type":"Episode","SeriesName":"Harbor","SeriesId":"s1","ParentIndexNumber":1,"IndexNumber":1,"IndexNumberEnd":2,"Path":"/media/tv/Harbor/S01E01.mkv"}],"TotalRecordCount":2})");
  // A field is a tag byte, a length in two bytes with the high one first, and the value: 01 00 04
  // is followed by "6881". Numbers, flags and lists are all stored as text.
  seed("resume", "record", std::string("\x00\x00\x14", 3) + std::string(20, 'h') + std::string("\x01\x00\x04", 3) + "6881" +
                               std::string("\x02\x00\x05", 3) + "a.iso" + std::string("\x03\x00\x1d", 3) + R"([["http://t.example/announce"]])" +
                               std::string("\x08\x00\x14", 3) + "2026-11-02T10:00:00Z" + std::string("\x0d\x00\x04", 3) + "true" +
                               std::string("\x11\x00\x01", 3) + "3" + std::string("\x12\x00\x0b", 3) + R"(["a/b.mkv"])");
  // A name that is not UTF-8: the JSON form holds it with U+FFFD.
  seed("resume", "latin1", std::string("\x00\x00\x14", 3) + std::string(20, 'h') + std::string("\x02\x00\x05", 3) + "a\xe7\x03.i");
  seed("resolve", "name", std::string{'\0'} + "tracker.example:6969\n" + std::string("\x04\xcb\x00\x71\x05\x10", 6) + std::string(16, '\x20'));
  seed("resolve", "literal", std::string{'\1'} + "[::ffff:10.6.0.1]:80\n" + std::string("\x04\x7f\x00\x00\x01", 5));
  seed("pex", "script", std::string("\x00\x80\x00", 3) + std::string("\x00\x0a\x00\x00\x01\x1a\xe1", 7) + "\x02" +
                            std::string("\x04\x0c\x0a\x00\x00\x02\x1a\xe1\xcb\x00\x71\x07\x1a\xe1", 14) + "\x05\x05" + "\x07\x03" +
                            std::string("\x06\x00\x00\x10", 4) + std::string(16, 'm'));
  // Byte 0 selects large reads, the layout of one file and a run from its first piece. That file
  // is 70 bytes long, so the range 0-69 and the body cover it whole.
  seed("webseed", "partial", std::string{'\0'} + "HTTP/1.1 206 Partial Content\r\nContent-Length: 70\r\nContent-Range: bytes 0-69/70\r\n\r\n" + std::string(70, 'w'));
  // The value 4 selects the layout of two files with padding between: 40 + 8 + 50 = 98 bytes. The
  // answer is a 200 with everything, not the part that was asked for.
  seed("webseed", "whole", std::string{'\4'} + "HTTP/1.1 200 OK\r\nContent-Length: 98\r\n\r\n" + std::string(98, 'w'));
  seed("passkey", "register", std::string{'\0'} + "\xff\x45\0\0\0\x01\xffid-1\xff" + "\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20" + std::string(32, 'x') +
                                  "\x22\x58\x20" + std::string(32, 'y') + "\xffnone\xff\xa0");
  seed("passkey", "login", std::string{'\1'} + "\xff\x05\0\0\0\x09\xffid-1\xff" + "\xa4\x01\x01\x03\x27\x20\x06\x21\x58\x20" + std::string(32, 'z') +
                               "\xff\xff\xff" + std::string(64, 's') + "\xffuser-handle");
  seed("stack", "udp", std::string{'\2'} + std::string("\x45\0\0\0\0\0\0\0\x40\x11\0\0\x0a\x42\0\x01\0\0\0\0\x1a\xe1\x1a\xe1\0\0\0\0", 28) + "hello");
  // The same IPv4 header with protocol 6 and a TCP header of 20 bytes that has only the SYN flag
  // (0x02) set, 40 bytes together.
  seed("stack", "syn", std::string{'\2'} + std::string("\x45\0\0\0\0\0\0\0\x40\x06\0\0\x0a\x42\0\x01\0\0\0\0\x9c\x40\x1a\xe1\0\0\0\x01\0\0\0\0\x50\x02\xff\xff\0\0\0\0", 40));
  // Two DNS replies for one name: the first has an A record whose owner name points back to offset
  // 12, the second answers the AAAA question with no record at all.
  seed("stack", "lookup", std::string{'\1'} + std::string("\0\0\x81\x80\0\x01\0\x01\0\0\0\0\x07tracker\x07" "example\0\0\x01\0\x01\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\xcb\0\x71\x05", 49) + ff +
                                std::string("\0\0\x81\x80\0\x01\0\0\0\0\0\0\x07tracker\x07" "example\0\0\x1c\0\x01", 33));
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds <source folder> <out folder>\n");
    return 2;
  }
  fs::path src = argv[1];
  // Must be set before the first seeder runs. The folder itself need not exist, as seed() creates
  // it.
  out = argv[2];
  // Made once, because the compressed seeds and the plain ones should hold the same text.
  std::string probe = sampleProbeJSON();
  unzSeeds(probe);
  packSeeds();
  loudSeeds();
  tableSeeds("release", tableStrings(src / "tests/release"));
  tableSeeds("filenames", tableStrings(src / "tests/meta"));
  dnsSeeds();
  vpnSeeds();
  bencodeSeeds(src);
  metainfoSeeds(src);
  httpTrackerSeeds();
  mseSeeds();
  peerwireSeeds();
  udpTrackerSeeds();
  dhtSeeds();
  blocklistSeeds(src);
  urlSeeds(src);
  magnetSeeds(src);
  journalSeeds();
  httpSeeds(src);
  probeSeeds(src, probe);
  subsSeeds(src);
  connSeeds();
  apiSeeds();
  tokenSeeds();
  workerSeeds();
  filesSeeds(src);
  fflogSeeds(src);
  servicesSeeds(src);
  imageSeeds();
  llmSeeds(src);
  answerSeeds();
  // The number is that of the seeds written in this run, not of the files now in the folder.
  std::printf("%d seeds in %s\n", written, out.c_str());
  return 0;
}
