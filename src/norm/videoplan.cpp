/*
 * Plans one ffmpeg run that encodes a source into several renditions and, if asked, writes seek
 * thumbnails. videoTargets turns the rungs into outputs with sizes, encoders and files. For each
 * output the Tree finds or adds the picture it reads, so that outputs share scaling and tone
 * mapping. filterGraph writes the tree as text and relies on final use counts, so it must run
 * after the last reader is registered. planVideo drives these steps and wraps the graph in
 * arguments, with a second set lacking hardware decoding when the first has it.
 */
#include "norm/videoplan.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"
#include "norm/filterpath.h"
#include "norm/lut.h"

namespace brindel::norm {

using base::Json;
using base::Result;

namespace {
// One table serves both writing and reading, so the JSON names cannot drift apart.
constexpr base::Fields kVideoTarget{
    base::field("rung", &VideoTarget::rung),
    base::field("w", &VideoTarget::W),
    base::field("h", &VideoTarget::H),
    base::field("dynamic", &VideoTarget::dynamic),
    base::field("encoder", &VideoTarget::encoder),
    base::field("file", &VideoTarget::file)};
}  // namespace

void to_json(Json& j, const VideoTarget& t) { kVideoTarget.write(j, t); }

void from_json(const Json& j, VideoTarget& t) {
  // Throws because from_json has no return value to carry an error.
  if (!j.is_object()) throw std::invalid_argument("video target: not an object");
  kVideoTarget.read(j, t);
}

namespace videoplan_impl {

// 2 × round(x / 2), half away from zero: the even number nearest to x.
int64_t even(double x) { return 2 * static_cast<int64_t>(std::round(x / 2)); }

// One picture of the scaling tree.
struct Node {
  // Label in the filter graph: "p" for the prepared picture, then "n1", "n2" and so on.
  std::string id;
  int64_t w = 0, h = 0;
  // Width as shown. It can differ from w only for the prepared picture, when the source's pixels
  // are not square.
  int64_t dispW = 0;
  // Dynamic range of the picture: the source's own or "sdr".
  std::string dom;
  // Index of the picture it is made from, -1 for the prepared one.
  int parent = -1;
  std::string filter;
  // Number of readers: child pictures, targets and the thumbnails. filterGraph creates this many
  // labels.
  int64_t uses = 0;
};

// The scaling tree of one plan: every picture is made from the smallest existing picture
// that is large enough, shrinking by at most 2 in each direction per step, and tone-mapped
// only where no picture of the wanted range is large enough.
struct Tree {
  std::vector<Node> nodes;  // creation order, "p" first
  std::string srcDyn;
  bool squarePixels = false;
  bool zscale = false;
  // When set, the prepared picture is not yet in the working format, and whatever reads it has to
  // convert.
  bool deferred = false;
  std::string work;  // the working pixel format
  std::string lut;   // the lookup table's path (HDR sources)

  // Only children of the prepared picture add the deferred conversion; deeper ones inherit the
  // format. planVideo does not combine zscale with deferral, so the first branch has no need of
  // it.
  std::string scaleStep(int parent, int64_t w, int64_t h) const {
    if (zscale) return fmt::format("zscale=w={}:h={}:filter=lanczos,setsar=1", w, h);
    std::string f = fmt::format("scale={}:{}:flags=lanczos+accurate_rnd+full_chroma_int,setsar=1", w, h);
    if (deferred && parent == 0) f += ",format=" + work;
    return f;
  }

  // Scales first, so that the table handles the smaller picture. A 3D table works on RGB, hence
  // the way through 16-bit gbrp16le and back to 10-bit BT.709. setparams only labels the frames
  // with their new colours, without touching pixels.
  std::string toneMapStep(int64_t w, int64_t h) const {
    return fmt::format(
        "scale={}:{}:flags=lanczos+accurate_rnd+full_chroma_int,setsar=1,format=yuv420p10le,"
        "scale=flags=accurate_rnd+full_chroma_int:in_color_matrix=bt2020:in_range=tv,format=gbrp16le,"
        "lut3d=file={}:interp=tetrahedral,scale=flags=accurate_rnd+full_chroma_int:out_color_matrix=bt709:"
        "out_range=tv,format=yuv420p10le,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv",
        w, h, filterPath(lut));
  }

  // Appends a picture and counts it as a reader of its parent, which must already be in the list.
  // Growing the list may move the nodes, so references into it do not survive this call.
  int addNode(int parent, int64_t w, int64_t h, const std::string& d, std::string filter) {
    Node n;
    n.id = fmt::format("n{}", nodes.size());
    n.w = w;
    n.h = h;
    n.dispW = w;
    n.dom = d;
    n.parent = parent;
    n.filter = std::move(filter);
    nodes.push_back(std::move(n));
    nodes[parent].uses++;
    return int(nodes.size()) - 1;
  }

  // Measured on the shown width. 3840x2160 to 1920x1080 is exactly 2 and allowed; to 1280x720 it
  // is 3 and too far.
  static bool tooFar(const Node& from, int64_t w, int64_t h) {
    return std::max(double(from.dispW) / double(w), double(from.h) / double(h)) > 2;
  }
  static int64_t halfW(const Node& n) { return std::max<int64_t>(2, even(double(n.dispW) / 2)); }
  static int64_t halfH(const Node& n) { return std::max<int64_t>(2, even(double(n.h) / 2)); }

  // Returns the index of a picture of range d at w by h, adding what is missing. It first looks
  // among pictures already in that range and falls back to tone mapping one in the source's range.
  // The caller must count itself in uses afterwards.
  int nodeFor(const std::string& d, int64_t w, int64_t h) {
    int cand = -1;
    for (int i = 0; i < int(nodes.size()); ++i) {
      const Node& n = nodes[i];
      // Widths may fall short by 2, since even rounding can leave pictures of the same shape
      // slightly apart.
      if (n.dom != d || n.h < h || n.dispW < w - 2) continue;
      // The prepared picture is left out of this match because its pixels may not be square; the
      // test after the loop handles it.
      if (i != 0 && n.w == w && n.h == h) return i;
      // Prefers the lowest picture that is tall enough; on equal heights the earlier one stays.
      if (cand < 0 || n.h < nodes[cand].h) cand = i;
    }
    if (cand == 0 && nodes[0].w == w && nodes[0].h == h && squarePixels) return 0;
    if (cand >= 0) {
      const Node& c = nodes[cand];
      // The half-size picture is made only when it is still large enough for this one, so
      // that every step makes progress (pictures of uneven shapes are scaled directly).
      int64_t hw = halfW(c), hh = halfH(c);
      // For 640x360 from 3840x2160 the ratio is 6, so 1920x1080 is added first. The repeated
      // search starts from that at ratio 3 and adds 960x540, from which the last step is 1.5.
      if (tooFar(c, w, h) && hh >= h && hw >= w - 2) {
        nodeFor(d, hw, hh);
        return nodeFor(d, w, h);
      }
      return addNode(cand, w, h, d, scaleStep(cand, w, h));
    }
    int base = -1;
    for (int i = 0; i < int(nodes.size()); ++i) {
      const Node& n = nodes[i];
      if (n.dom != srcDyn || n.h < h) continue;
      if (base < 0 || n.h < nodes[base].h) base = i;
    }
    // With no picture tall enough, the prepared one is used.
    if (base < 0) base = 0;
    const Node& b = nodes[base];
    int64_t hw = halfW(b), hh = halfH(b);
    // Halving happens in the source's range before tone mapping. An HDR 3840x2160 source wanted as
    // SDR 1280x720 first gets an HDR 1920x1080 picture, and the repeated search tone-maps from
    // that.
    if (tooFar(b, w, h) && hh >= h) {
      nodeFor(srcDyn, hw, hh);
      return nodeFor(d, w, h);
    }
    return addNode(base, w, h, d, toneMapStep(w, h));
  }
};

// The picture a target reads, with its target.
struct Tgt {
  VideoTarget t;
  // Index into Tree::nodes, -1 until planVideo has asked nodeFor.
  int node = -1;
};

// Pixel format the encoder takes. The VA-API encoders read frames from the chip's memory, hence
// the upload; the software ones get planar formats, the rest semi-planar.
std::string outputFormat(const VideoTarget& t) {
  bool ten = t.rung.bits > 8;
  if (t.encoder.family == "software") return ten ? "format=yuv420p10le" : "format=yuv420p";
  if (t.encoder.family == "vaapi") return ten ? "format=p010,hwupload" : "format=nv12,hwupload";
  return ten ? "format=p010le" : "format=nv12";
}

}  // namespace videoplan_impl

// Matches the names that videoTargets gives its files.
bool isVideoOutput(std::string_view fileName) {
  return fileName.starts_with("video_") && fileName.ends_with(".mp4");
}

// An 8-bit HDR rung is encoded in 10 bits from an HDR source but stays at 8 from an SDR one.
int64_t encodeBits(const Rung& rung, std::string_view sourceDynamic) {
  return rung.hdr && sourceDynamic != "sdr" ? 10 : rung.bits;
}

namespace videoplan_impl {

// Targets, one per rung that has an encoder, the first rung of each rendition winning.
Result<std::vector<Tgt>> videoTargets(const Analysis& analysis, const std::vector<Rung>& rungs, const Capabilities* caps,
                                      const std::string& mode, const std::map<std::string, std::string>& forced,
                                      const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string& srcDyn = analysis.dynamic;
  const bool sdrSource = srcDyn == "sdr";
  std::vector<Tgt> tgts;
  std::set<std::string> keys;
  for (const Rung& rung : rungs) {
    Rung r = rung;
    r.bits = encodeBits(rung, srcDyn);
    std::optional<Encoder> enc = pickEncoder(caps, r.codec, int(r.bits), mode);
    // Forced encoders are keyed by codec and adjusted depth, such as "hevc/10". One that cannot
    // run here fails the whole plan instead of giving way to the automatic choice.
    if (auto f = forced.find(fmt::format("{}/{}", r.codec, r.bits)); f != forced.end()) {
      const Encoder* e = encoderByName(f->second);
      if (!e || !can(caps, e->name, int(r.bits))) {
        return base::failf(base::ErrorKind::Unsupported, "forced encoder {} not available on this worker", f->second);
      }
      enc = *e;
    }
    // A rung without an encoder is dropped without an error.
    if (!enc) continue;
    // The rung is a 16:9 box that the picture must fit, and the 1.0 stops enlargement. For
    // 3840x1600 at height 1080 the box is 1920 wide, the factors are 0.5 and 0.675, and the result
    // is 1920x800.
    double maxW = double(even(16.0 * double(r.height) / 9));
    double sc = std::min({maxW / double(analysis.dispW), double(r.height) / double(analysis.dispH), 1.0});
    VideoTarget t;
    t.rung = r;
    t.W = std::max<int64_t>(2, even(double(analysis.dispW) * sc));
    t.H = std::max<int64_t>(2, even(double(analysis.dispH) * sc));
    t.dynamic = rung.hdr && !sdrSource ? srcDyn : "sdr";
    t.encoder = *enc;
    // Rungs above the source collapse to its size: from 1280x720, the 1080 and 720 rungs both give
    // height 720, and the second is skipped if codec, depth and range also agree.
    if (!keys.insert(fmt::format("{}/{}/{}/{}", r.codec, r.bits, t.H, t.dynamic)).second) continue;
    // Named after the rung's height, not the picture's, so the 1920x800 case is still "1080p".
    // Kept targets cannot share a name, because equal name parts would have given equal keys.
    t.file = (fs::path(dir) / fmt::format("video_{}p_{}_{}b_{}.mp4", rung.height, r.codec, r.bits, t.dynamic)).string();
    tgts.push_back({std::move(t), -1});
  }
  return tgts;
}

// The filter graph: the prepared picture, its splits, each node's filter, the targets'
// formats and the seek thumbnails' selection.
std::string filterGraph(const Tree& tree, const std::vector<Tgt>& tgts, int thumbNode, const Analysis& analysis,
                        const ff::Stream& s, const std::optional<Range>& span, int64_t first, int64_t every) {
  const bool sdrSource = analysis.dynamic == "sdr";
  // Labels of each picture, handed out in the order the statements below consume them.
  std::vector<std::vector<std::string>> labels(tree.nodes.size());
  std::vector<size_t> next(tree.nodes.size(), 0);
  // A filter output can be read once. A single reader therefore takes the picture's own label, and
  // several readers get numbered copies from a split, such as "n1_0" and "n1_1".
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const Node& n = tree.nodes[i];
    if (n.uses == 1) labels[i].push_back(n.id);
    if (n.uses >= 2)
      for (int64_t k = 0; k < n.uses; ++k) labels[i].push_back(fmt::format("{}_{}", n.id, k));
  }
  // Hands out the next unused label. The calls for a picture must match its uses; a reader that
  // was not counted would run past the end.
  auto take = [&](int node) { return labels[node][next[node]++]; };

  std::vector<std::string> chain = prepFilters(analysis, s, tree.deferred ? "" : tree.work, span);
  if (sdrSource)
    for (auto& f : untaggedAsSwscale(s)) chain.push_back(f);
  std::vector<std::string> st;
  st.push_back(fmt::format("[0:{}]{}[p]", s.index, base::join(chain, ",")));
  for (auto& n : tree.nodes) {
    if (n.uses < 2) continue;
    std::string line = fmt::format("[{}]split={}", n.id, n.uses);
    for (int64_t k = 0; k < n.uses; ++k) line += fmt::format("[{}_{}]", n.id, k);
    st.push_back(std::move(line));
  }
  // Starts at 1 because the statement above already produces the prepared picture.
  for (size_t i = 1; i < tree.nodes.size(); ++i) {
    const Node& n = tree.nodes[i];
    st.push_back(fmt::format("[{}]{}[{}]", take(n.parent), n.filter, n.id));
  }
  for (size_t k = 0; k < tgts.size(); ++k) {
    std::string f = outputFormat(tgts[k].t);
    // A target that reads the prepared picture directly has passed no scaling step, so the
    // deferred conversion is added here.
    if (tree.deferred && tgts[k].node == 0) f = "format=" + tree.work + "," + f;
    st.push_back(fmt::format("[{}]{}[v{}]", take(tgts[k].node), f, k));
  }
  if (thumbNode >= 0) {
    // n counts from 0 within this run, and adding first turns it into a frame number of the whole
    // film, so chunks agree on which frames to keep. With first 130 and every 48, n = 14 is frame
    // 144 and is kept. The commas are escaped so that the graph parser does not split the
    // expression.
    st.push_back(fmt::format("[{}]select='eq(mod(n+{}\\,{})\\,0)',format=rgb24[tk]", take(thumbNode), first, every));
  }
  return base::join(st, ";");
}

}  // namespace videoplan_impl

Result<VideoPlan> planVideo(const std::string& source, const ff::Probe& probe, const Analysis& analysis,
                            const std::vector<Rung>& rungs, const Capabilities* caps, const std::string& mode,
                            const std::string& lutDir, const std::string& dir, int64_t trick,
                            const std::optional<Range>& span, const std::map<std::string, std::string>& forced,
                            const Args& inputArgs, const std::string& hwDecode) {
  using namespace videoplan_impl;
  namespace fs = std::filesystem;
  const ff::Stream* sp = probe.mainVideo();
  if (!sp) return base::fail(base::ErrorKind::Invalid, "no video track");
  const ff::Stream& s = *sp;
  const double rate = ff::rational(analysis.fps);
  const std::string& srcDyn = analysis.dynamic;
  const bool sdrSource = srcDyn == "sdr";

  auto targets = videoTargets(analysis, rungs, caps, mode, forced, dir);
  if (!targets) return std::unexpected(targets.error());
  std::vector<Tgt> tgts = std::move(*targets);

  // Seek thumbnails: none when no frame of the interval falls inside the chunk.
  int64_t every = 0, first = 0;
  if (trick > 0) {
    // Ten seconds at 23.976 frames a second become 240 frames. The minimum of 1 keeps the modulo
    // and the division below from dividing by zero.
    every = std::max<int64_t>(1, std::llround(double(trick) * rate));
    if (span) {
      first = std::llround(span->start * rate);
      int64_t end = std::llround(span->end * rate);
      int64_t all = std::llround(probe.duration() * rate);
      int64_t next = (std::max<int64_t>(first, 0) + every - 1) / every * every;  // ceil(first / every) × every
      // With first 130 and every 48 the next thumbnail is frame 144, so a chunk ending at frame
      // 140 has none.
      if (next >= std::min(end, all)) trick = 0;
    }
  }
  // Nothing to encode and no thumbnails give an empty plan, not an error.
  if (tgts.empty() && trick <= 0) return VideoPlan{};

  // Tallest first, so that smaller targets find larger pictures already in the tree. The sort is
  // stable, which keeps targets of equal height in rung order.
  std::stable_sort(tgts.begin(), tgts.end(), [](const Tgt& a, const Tgt& b) { return a.t.H > b.t.H; });

  Tree tree;
  tree.srcDyn = srcDyn;
  bool eight = sdrSource && s.bits() <= 8;
  // A single 10-bit or HDR target moves the whole tree to the 10-bit working format.
  for (auto& t : tgts) eight = eight && t.t.rung.bits <= 8 && t.t.dynamic == "sdr";
  tree.work = eight ? "yuv420p" : "yuv420p10le";
  Args hw = hwDecodeArgs(hwDecode, s.codecName);
  tree.zscale = caps && caps->scaler == "zscale";
  // Waiting with the conversion lets it run on the already scaled picture. It applies only to
  // hardware-decoded, progressive sources that are not tagged full range, and not with zscale.
  tree.deferred = !hw.empty() && analysis.scan == "progressive" && s.colorRange != "pc" && s.colorRange != "jpeg" &&
                  !tree.zscale;
  tree.squarePixels = s.sar() == 1;
  // The table is looked up for any HDR source, even if no target turns out to need it, and a
  // failure ends the plan.
  if (!sdrSource) {
    auto lut = lutPathFor(lutDir, srcDyn, "bt2020", analysis.peakNits);
    if (!lut) return std::unexpected(lut.error());
    tree.lut = *lut;
  }

  Node root;
  root.id = "p";
  root.w = analysis.crop ? analysis.crop->W : s.width;
  root.h = analysis.crop ? analysis.crop->H : s.height;
  // The stored size comes from the crop, but ratios are judged by the shown width.
  root.dispW = analysis.dispW;
  root.dom = srcDyn;
  tree.nodes.push_back(root);
  for (auto& t : tgts) {
    t.node = tree.nodeFor(t.t.dynamic, t.t.W, t.t.H);
    // Registers the target as a reader, which nodeFor leaves to its caller.
    tree.nodes[t.node].uses++;
  }

  VideoPlan plan;
  int thumbNode = -1;
  if (trick > 0) {
    int64_t tw = analysis.dispW, th = analysis.dispH;
    // Wider sources are brought to 768 with an even height: 1920x1080 gives 2 × 216 = 432.
    // Narrower ones keep their shown size.
    if (analysis.dispW >= 768) {
      tw = 768;
      th = std::max<int64_t>(2, 2 * std::llround(384.0 * double(analysis.dispH) / double(analysis.dispW)));
    }
    // Asked for in SDR, so an HDR source is tone-mapped here unless a target's SDR picture can be
    // reused.
    thumbNode = tree.nodeFor("sdr", tw, th);
    tree.nodes[thumbNode].uses++;
    plan.trickDir = (fs::path(dir) / "trick").string();
    std::error_code ec;
    fs::create_directories(plan.trickDir, ec);  // a folder that cannot be made fails the run
  }

  plan.graph = filterGraph(tree, tgts, thumbNode, analysis, s, span, first, every);

  auto build = [&](bool withHW) {
    Args a;
    for (auto& t : tgts) {
      // The device is named once, however many targets encode with VA-API.
      if (t.t.encoder.family == "vaapi") {
        a.insert(a.end(), {"-vaapi_device", vaapiDevice()});
        break;
      }
    }
    // Seeks to 10 s before the chunk, but not below 0, and keeps the source's timestamps so that
    // times still refer to the whole film.
    if (span) a.insert(a.end(), {"-copyts", "-ss", fmt::format("{:.6f}", std::max(0.0, s.start() + span->start - 10))});
    a.insert(a.end(), inputArgs.begin(), inputArgs.end());
    if (withHW) a.insert(a.end(), hw.begin(), hw.end());
    a.insert(a.end(), {"-i", source, "-filter_complex", plan.graph, "-max_muxing_queue_size", "4096"});
    auto [md, cll] = s.masteringDisplay();
    for (size_t k = 0; k < tgts.size(); ++k) {
      const VideoTarget& t = tgts[k].t;
      a.insert(a.end(), {"-map", fmt::format("[v{}]", k)});
      Args enc = encoderArgs(t.encoder, t.dynamic, rate, t.rung, md, cll, mode);
      a.insert(a.end(), enc.begin(), enc.end());
      // Writes a fragmented MP4 that starts a fragment at a keyframe once at least 2.9 s (2900000
      // µs) have passed, and leaves out other tracks, metadata and chapters.
      a.insert(a.end(), {"-an", "-sn", "-dn", "-map_metadata", "-1", "-map_chapters", "-1", "-f", "mp4", "-movflags",
                         "+frag_keyframe+empty_moov+default_base_moof+cmaf", "-min_frag_duration", "2900000", t.file});
    }
    if (thumbNode >= 0) {
      // passthrough stops ffmpeg from repeating frames to fill the gaps between the selected ones.
      a.insert(a.end(), {"-map", "[tk]", "-fps_mode", "passthrough", "-c:v", "png", "-f", "image2",
                         (fs::path(plan.trickDir) / "%06d.png").string()});
    }
    return a;
  };
  plan.args = build(true);
  // Filled only if hardware decoding was used; otherwise it would equal args.
  if (!hw.empty()) plan.soft = build(false);
  // Moves the targets out, so it has to follow both builds, which read them.
  for (auto& t : tgts) plan.targets.push_back(std::move(t.t));
  return plan;
}

}  // namespace brindel::norm
