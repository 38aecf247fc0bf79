/*
 * Holds the fixed encoder table, turns a capabilities record into JSON and back, and answers
 * questions about such a record. Writing goes through a field table, while reading goes key by key
 * and passes over most members of the wrong type, so an incomplete record still loads. The queries
 * take a pointer that may be null and then answer false; the member versions forward to them. The
 * system and processor names are fixed when the program is built.
 */
#include "norm/caps.h"

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"

namespace brindel::norm {

namespace caps_impl {

const Encoder kTable[] = {
    {"libx264", "h264", "software"},          {"libx265", "hevc", "software"},
    {"libsvtav1", "av1", "software"},         {"h264_videotoolbox", "h264", "videotoolbox"},
    {"hevc_videotoolbox", "hevc", "videotoolbox"}, {"h264_nvenc", "h264", "nvenc"},
    {"hevc_nvenc", "hevc", "nvenc"},          {"av1_nvenc", "av1", "nvenc"},
    {"h264_qsv", "h264", "qsv"},              {"hevc_qsv", "hevc", "qsv"},
    {"av1_qsv", "av1", "qsv"},                {"h264_amf", "h264", "amf"},
    {"hevc_amf", "hevc", "amf"},              {"av1_amf", "av1", "amf"},
    {"h264_vaapi", "h264", "vaapi"},          {"hevc_vaapi", "hevc", "vaapi"},
    {"av1_vaapi", "av1", "vaapi"},
};

// Members that are not booleans are skipped, and anything but an object gives an empty map.
std::map<std::string, bool> boolMap(const base::Json& j) {
  std::map<std::string, bool> m;
  if (!j.is_object()) return m;
  for (auto& [k, v] : j.items())
    if (v.is_boolean()) m[k] = v.get<bool>();
  return m;
}

}  // namespace caps_impl

std::span<const Encoder> encoders() { return caps_impl::kTable; }

// The pointer leads into the static table, so the caller must not free it and may keep it.
const Encoder* encoderByName(std::string_view name) {
  for (auto& e : caps_impl::kTable)
    if (e.name == name) return &e;
  return nullptr;
}

namespace {
constexpr base::Fields kEncoder{
    base::field("Name", &Encoder::name),
    base::field("Codec", &Encoder::codec),
    base::field("Family", &Encoder::family)};
}  // namespace

void to_json(base::Json& j, const Encoder& e) { kEncoder.write(j, e); }

void from_json(const base::Json& j, Encoder& e) { kEncoder.read(j, e); }

// ---- the record ----

namespace {
// Used for writing only. A new member also needs a line in from_json below, under the same key, or
// it is lost on reading.
constexpr base::Fields kCapabilities{
    base::field("ffmpeg", &Capabilities::ffmpeg),
    base::field("os", &Capabilities::os),
    base::field("arch", &Capabilities::arch),
    base::field("cpus", &Capabilities::cpus),
    base::field("encoders", &Capabilities::encoders),
    base::field("encoders10", &Capabilities::encoders10),
    base::field("filters", &Capabilities::filters),
    base::field("audio", &Capabilities::audio),
    base::field("vmaf", &Capabilities::vmaf),
    base::field("scaler", &Capabilities::scaler),
    base::field("hwdecode", &Capabilities::hwDecode),
    base::omitEmpty("hwdecodes", &Capabilities::hwDecodes),
    base::omitEmpty("tonemap", &Capabilities::tonemap),
    base::omitEmpty("scale_hq", &Capabilities::scaleHQ),
    base::field("rev", &Capabilities::rev),
    base::field<base::formatRFC3339>("tested", &Capabilities::tested),
    base::omitEmpty("unsure", &Capabilities::unsure)};
}  // namespace

void to_json(base::Json& j, const Capabilities& c) { kCapabilities.write(j, c); }

// A key that is absent leaves the member as it was, so the caller should start from a fresh
// record. Only a value that is no object, or a time that cannot be parsed, is refused, by an
// exception.
void from_json(const base::Json& j, Capabilities& c) {
  if (!j.is_object()) throw std::invalid_argument("capabilities: not an object");
  // The contains test must come first: reading a missing key of a const JSON object with [] is
  // undefined.
  auto str = [&](const char* k, std::string& out) {
    if (j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
  };
  str("ffmpeg", c.ffmpeg);
  str("os", c.os);
  str("arch", c.arch);
  if (j.contains("cpus") && j["cpus"].is_number_integer()) c.cpus = j["cpus"].get<int64_t>();
  // Unlike a wrongly typed string or number, a present value that is no object empties this map,
  // because boolMap's result replaces it whole.
  if (j.contains("encoders")) c.encoders = caps_impl::boolMap(j["encoders"]);
  if (j.contains("encoders10")) c.encoders10 = caps_impl::boolMap(j["encoders10"]);
  if (j.contains("filters")) c.filters = caps_impl::boolMap(j["filters"]);
  if (j.contains("audio")) c.audio = caps_impl::boolMap(j["audio"]);
  if (j.contains("vmaf") && j["vmaf"].is_boolean()) c.vmaf = j["vmaf"].get<bool>();
  str("scaler", c.scaler);
  str("hwdecode", c.hwDecode);
  // The type is checked here because the mere presence of this map changes the answer of
  // decodesOnChip: an empty one would mean that no format decodes on the chip.
  if (j.contains("hwdecodes") && j["hwdecodes"].is_object()) c.hwDecodes = caps_impl::boolMap(j["hwdecodes"]);
  str("tonemap", c.tonemap);
  if (j.contains("scale_hq") && j["scale_hq"].is_boolean()) c.scaleHQ = j["scale_hq"].get<bool>();
  if (j.contains("rev") && j["rev"].is_number_integer()) (void)base::readValue(j["rev"], c.rev);
  if (j.contains("tested") && j["tested"].is_string()) {
    auto t = parseRFC3339(j["tested"].get_ref<const std::string&>());
    if (!t) throw std::invalid_argument(t.error().message());
    c.tested = *t;
  }
  if (j.contains("unsure") && j["unsure"].is_array()) {
    c.unsure.clear();
    for (auto& v : j["unsure"])
      if (v.is_string()) c.unsure.push_back(v.get<std::string>());
  }
}

std::string capabilitiesJSON(const Capabilities& c) {
  base::Json j = c;
  return base::dumpJSON(j);
}

base::Result<Capabilities> parseCapabilities(std::string_view json) {
  auto j = base::parseJSON(json);
  if (!j) return std::unexpected(j.error());
  // from_json reports bad input by throwing; the catch turns that into an Invalid error, so
  // callers deal with one kind of failure.
  try {
    Capabilities c;
    from_json(*j, c);
    return c;
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, fmt::format("capabilities: {}", e.what()));
  }
}

// ---- queries ----

bool can(const Capabilities* c, std::string_view encoder, int bits) {
  if (!c) return false;
  const auto& m = bits == 10 ? c->encoders10 : c->encoders;
  // The map compares std::string keys only, so the view is copied for the lookup.
  auto it = m.find(std::string(encoder));
  return it != m.end() && it->second;
}

bool isUnsure(const Capabilities* c, std::string_view key) {
  if (!c) return false;
  for (auto& k : c->unsure)
    if (k == key) return true;
  return false;
}

bool decodesOnChip(const Capabilities* c, std::string_view codec, int bits) {
  if (!c || c->hwDecode.empty() || codec == "mpeg2video") return false;
  // A map of tested formats has the last word: a format it lacks counts as not decodable, and the
  // guess by codec below is not reached.
  if (c->hwDecodes) {
    // Depths under 8, such as 0, are looked up as 8: "hevc" with 0 bits reads "hevc/8", with 10
    // bits "hevc/10".
    auto key = fmt::format("{}/{}", codec, bits < 8 ? 8 : bits);
    auto it = c->hwDecodes->find(key);
    return it != c->hwDecodes->end() && it->second;
  }
  // Without tested formats only vaapi is given a list of codecs, and the bit depth plays no part.
  if (c->hwDecode == "vaapi") return codec == "h264" || codec == "hevc" || codec == "vp9" || codec == "vc1";
  return false;
}

// The norm:: prefix is needed: inside the class the plain name would find the member itself, which
// hides the free function.
bool Capabilities::can(std::string_view encoder, int bits) const { return norm::can(this, encoder, bits); }
bool Capabilities::isUnsure(std::string_view key) const { return norm::isUnsure(this, key); }
bool Capabilities::decodesOnChip(std::string_view codec, int bits) const {
  return norm::decodesOnChip(this, codec, bits);
}

// Chosen by the compiler's predefined macros, so it names the build's target. Any system not
// listed counts as "linux", whereas buildArch answers "unknown" for a processor it does not list.
std::string buildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

std::string buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace brindel::norm
