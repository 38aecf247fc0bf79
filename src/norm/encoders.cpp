/*
 * Turns one rung of a profile into ffmpeg arguments. encoderOrder sorts the encoder table by mode,
 * pickEncoder takes the first entry that passed at the wanted depth, and encoderArgs translates
 * the rung's common numbers for quality, peak rate and effort into that encoder's own options. The
 * key-frame interval depends on the frame rate alone, so renditions of one source get key frames
 * at the same frame numbers. hwDecodeArgs and hwDownload supply the input side and differ in where
 * decoded frames end up.
 */
#include "norm/encoders.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/jsonfields.h"

namespace brindel::norm {

namespace {
constexpr base::Fields kRung{
    base::field("height", &Rung::height),
    base::field("codec", &Rung::codec),
    base::field("bits", &Rung::bits),
    base::field("hdr", &Rung::hdr),
    base::field("crf", &Rung::crf),
    base::field("max_kbps", &Rung::maxKbps),
    base::omitEmpty("effort", &Rung::effort)};
}  // namespace

void to_json(base::Json& j, const Rung& r) { kRung.write(j, r); }

// Throws for anything but an object, before a field of r is touched.
void from_json(const base::Json& j, Rung& r) {
  if (!j.is_object()) throw std::invalid_argument("rung: not an object");
  kRung.read(j, r);
}

namespace {
constexpr base::Fields kAudioRung{
    base::field("codec", &AudioRung::codec),
    base::field("channels", &AudioRung::channels),
    base::field("kbps", &AudioRung::kbps),
    base::field("min_source", &AudioRung::minSource),
    base::omitEmpty("light", &AudioRung::light)};
}  // namespace

void to_json(base::Json& j, const AudioRung& r) { kAudioRung.write(j, r); }

void from_json(const base::Json& j, AudioRung& r) {
  if (!j.is_object()) throw std::invalid_argument("audio rung: not an object");
  kAudioRung.read(j, r);
}

std::string vaapiDevice() {
  const char* v = std::getenv("BRINDEL_VAAPI_DEVICE");
  if (v && *v) return v;
  return "/dev/dri/renderD128";
}

std::vector<const Encoder*> encoderOrder(std::string_view codec, std::string_view mode) {
  std::vector<const Encoder*> hw, sw;
  for (auto& e : encoders()) {
    if (e.codec != codec) continue;
    (isHardware(e.family) ? hw : sw).push_back(&e);
  }
  // These are references to the two local lists, so the insert below extends the preferred list in
  // place.
  std::vector<const Encoder*>& first = mode == "speed" ? hw : sw;
  std::vector<const Encoder*>& then = mode == "speed" ? sw : hw;
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

std::optional<Encoder> pickEncoder(const Capabilities* caps, std::string_view codec, int bits, std::string_view mode) {
  if (!caps) return std::nullopt;
  for (auto* e : encoderOrder(codec, mode))
    if (can(caps, e->name, bits)) return *e;
  return std::nullopt;
}

int keyInterval(double fps) {
  double g = std::round(3 * fps);
  // Written as a negation so that NaN falls back too, as do zero, negative and very low rates:
  // 23.976 gives 71.928 and so 72, while 0.1 gives 0.3, rounds to 0 and also ends at 72.
  if (!(g > 0)) return 72;
  return static_cast<int>(g);
}

namespace encoders_impl {

// The hvc1 tag marks HEVC whose parameter sets sit in the sample description, the form Apple
// players require in MP4.
void hevcTags(Args& a, const Rung& r) {
  if (r.bits == 10) a.insert(a.end(), {"-profile:v", "main10"});
  a.insert(a.end(), {"-tag:v", "hvc1"});
}

std::string kbps(int64_t v) { return fmt::format("{}k", v); }

}  // namespace encoders_impl

Args encoderArgs(const Encoder& enc, std::string_view dynRange, double fps, const Rung& rung,
                 std::string_view masterDisplay, std::string_view maxCLL, std::string_view mode) {
  using encoders_impl::hevcTags;
  using encoders_impl::kbps;
  const int G = keyInterval(fps);
  const std::string g = std::to_string(G);
  const std::string M = kbps(rung.maxKbps);
  // A buffer of twice the peak rate holds two seconds at that rate: 5000 gives "5000k" and
  // "10000k".
  const std::string B = kbps(int64_t(rung.maxKbps) * 2);
  const std::string Q = std::to_string(rung.crf);
  // The clamp also keeps the preset index below within its array, as the largest is 2 + 2 = 4.
  const int E = static_cast<int>(std::clamp<int64_t>(rung.effort, 0, 2));
  const bool speed = mode == "speed";
  const bool hdr = dynRange != "sdr";
  const bool hevc = enc.codec == "hevc";
  const std::string& n = enc.name;

  Args a = {"-c:v", n};
  if (n == "libx264" || n == "libx265") {
    static const char* presets[] = {"fast", "medium", "slow", "slower", "veryslow"};
    // Efforts 0 to 2 give fast, medium, slow in speed mode and slow, slower, veryslow otherwise.
    const char* P = presets[speed ? E : 2 + E];
    a.insert(a.end(), {"-preset", P, "-crf", Q, "-maxrate", M, "-bufsize", B});
    if (n == "libx264") {
      a.insert(a.end(), {"-profile:v", "high", "-g", g, "-keyint_min", g, "-sc_threshold", "0", "-x264-params",
                         "open-gop=0:scenecut=0"});
    } else {
      // x265 takes these as one colon-separated string, so the HDR metadata has to be appended
      // before the option is added. Scene cuts and open GOPs are off to keep key frames on the
      // fixed grid.
      std::string X = fmt::format(
          "log-level=error:keyint={}:min-keyint={}:scenecut=0:open-gop=0:repeat-headers=1", G, G);
      if (hdr) {
        // The HDR10 switches apply to PQ only; HLG still carries the mastering display and light
        // level when they are given.
        if (dynRange == "pq") X += ":hdr10=1:hdr10-opt=1";
        if (!masterDisplay.empty()) X += fmt::format(":master-display={}", masterDisplay);
        if (!maxCLL.empty()) X += fmt::format(":max-cll={}", maxCLL);
      }
      a.insert(a.end(), {"-x265-params", X});
      hevcTags(a, rung);
    }
  } else if (n == "libsvtav1") {
    // Lower SVT-AV1 presets are slower: efforts 0 to 2 give 10, 8, 6 in speed mode and 6, 4, 2
    // otherwise. The CRF is shifted by 8 for this encoder's scale, so 22 becomes 30.
    int S = speed ? 10 - 2 * E : 6 - 2 * E;
    a.insert(a.end(), {"-preset", std::to_string(S), "-crf", std::to_string(rung.crf + 8), "-maxrate", M, "-bufsize",
                       B, "-g", g, "-svtav1-params", "scd=0:irefresh-type=2"});
  } else if (n == "h264_nvenc" || n == "hevc_nvenc" || n == "av1_nvenc") {
    // Speed mode gives p4, p5, p6. Otherwise the results are p6, p7, p7, since 8 is capped at the
    // highest preset; there only the multipass option below tells effort 2 from effort 1.
    int N = std::min(speed ? 4 + E : 6 + E, 7);
    a.insert(a.end(), {"-preset", fmt::format("p{}", N), "-tune", "hq", "-rc", "vbr", "-cq", Q, "-b:v", "0",
                       "-maxrate", M, "-bufsize", B, "-g", g, "-forced-idr", "1", "-no-scenecut", "1"});
    if (E == 2) a.insert(a.end(), {"-multipass", "fullres"});
    if (hevc) hevcTags(a, rung);
  } else if (n == "h264_qsv" || n == "hevc_qsv" || n == "av1_qsv") {
    a.insert(a.end(), {"-global_quality", Q, "-maxrate", M, "-bufsize", B, "-g", g, "-idr_interval", "0",
                       "-look_ahead", "0"});
    // Effort 0 adds no preset and leaves the encoder's default.
    if (E == 1) a.insert(a.end(), {"-preset", "slow"});
    if (E == 2) a.insert(a.end(), {"-preset", "veryslow"});
    if (hevc) hevcTags(a, rung);
  } else if (n == "h264_amf" || n == "hevc_amf" || n == "av1_amf") {
    a.insert(a.end(), {"-rc", "qvbr", "-qvbr_quality_level", Q, "-maxrate", M, "-bufsize", B, "-g", g,
                       "-header_insertion_mode", "idr"});
    if (E == 1) a.insert(a.end(), {"-quality", "balanced"});
    if (E == 2) a.insert(a.end(), {"-quality", "quality"});
    if (hevc) hevcTags(a, rung);
  } else if (n == "h264_vaapi" || n == "hevc_vaapi" || n == "av1_vaapi") {
    a.insert(a.end(), {"-rc_mode", "QVBR", "-global_quality", Q, "-maxrate", M, "-bufsize", B, "-g", g,
                       "-idr_interval", "0"});
    // The scale runs backwards: a lower compression level is slower and better, so effort 2 gets
    // 1.
    if (E == 1) a.insert(a.end(), {"-compression_level", "2"});
    if (E == 2) a.insert(a.end(), {"-compression_level", "1"});
    if (hevc) hevcTags(a, rung);
  } else if (n == "h264_videotoolbox" || n == "hevc_videotoolbox") {
    // VideoToolbox quality rises with the number while CRF falls, hence the reversed scale: CRF 20
    // gives 64, and CRF 23 gives 58.6, rounded to 59. The buffer here is one second of the peak
    // rate, not two.
    int V = static_cast<int>(std::round(100 - 1.8 * rung.crf));
    a.insert(a.end(), {"-q:v", std::to_string(V), "-maxrate", M, "-bufsize", M, "-g", g, "-allow_sw", "0",
                       "-prio_speed", "0"});
    if (hevc) hevcTags(a, rung);
    else a.insert(a.end(), {"-profile:v", "high"});
  }

  // Forces a key frame at each multiple of the interval (0, 72, 144 for 72), whatever the encoder
  // would choose itself.
  a.insert(a.end(), {"-force_key_frames", fmt::format("expr:eq(mod(n,{}),0)", G)});
  // These options only label the stream; converting the pixels is left to the filters. A dynamic
  // range other than "sdr" and "hlg" is labelled as PQ.
  if (!hdr) {
    a.insert(a.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  } else {
    a.insert(a.end(), {"-color_primaries", "bt2020", "-color_trc", dynRange == "hlg" ? "arib-std-b67" : "smpte2084",
                       "-colorspace", "bt2020nc"});
  }
  a.insert(a.end(), {"-color_range", "tv"});
  return a;
}

Args hwDecodeArgs(std::string_view kind, std::string_view codec) {
  if (kind.empty() || codec == "mpeg2video") return {};
  if (kind == "vaapi") return {"-hwaccel", "vaapi", "-hwaccel_device", vaapiDevice()};
  return {"-hwaccel", std::string(kind)};
}

HWDownload hwDownload(std::string_view kind, int bits) {
  HWDownload d;
  d.args = {"-hwaccel", std::string(kind)};
  if (kind == "vaapi") d.args.insert(d.args.end(), {"-hwaccel_device", vaapiDevice()});
  std::string fmtName;
  // The output format is a pixel format name, which differs from the acceleration's name for
  // VideoToolbox and D3D11.
  if (kind == "vaapi") fmtName = "vaapi";
  else if (kind == "videotoolbox") fmtName = "videotoolbox_vld";
  else if (kind == "cuda") fmtName = "cuda";
  else if (kind == "d3d11va") fmtName = "d3d11";
  if (!fmtName.empty()) d.args.insert(d.args.end(), {"-hwaccel_output_format", fmtName});
  // hwdownload can only deliver the surface's own layout, so the format after it must match the
  // depth: nv12 for 8 bits, p010le for 10.
  d.filter = std::string("hwdownload,format=") + (bits < 9 ? "nv12" : "p010le");
  return d;
}

}  // namespace brindel::norm
