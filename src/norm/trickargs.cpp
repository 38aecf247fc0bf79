/*
 * Assembles the ffmpeg input options and filter chain for taking thumbnails. One list of steps
 * grows in order: frame selection, scaling with tone mapping on one of the chip paths or scaling
 * on the processor, the lookup table where HDR is still left, and showinfo. The chip paths end in
 * hwdownload, so the steps after them work on frames in ordinary memory.
 */
#include "norm/trickargs.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "norm/chip.h"
#include "norm/live.h"
#include "norm/lut.h"

namespace brindel::norm {

namespace {

// Returns the filters that take limited-range BT.2020 frames to SDR. It is called only when the
// table is needed, so other runs cannot fail on a missing one.
base::Result<std::vector<std::string>> lutSteps(const std::string& lutDir, std::string_view dynamic, double peak) {
  auto lut = lutPathFor(lutDir, dynamic, "bt2020", peak);
  if (!lut) return base::fail(lut.error());
  return lutToSDR(*lut, ff::ColorTags{.matrix = "bt2020nc", .range = "tv"});
}

}  // namespace

base::Result<TrickRun> trickArgs(const Capabilities* caps, std::string_view codec, std::string_view dynamic,
                                 const std::string& lutDir, int64_t width, int64_t height, double peak,
                                 int64_t interval, int64_t tileW, bool hw) {
  // Variable 0 holds the time at which the next frame is due and starts at 0. A kept frame stores
  // the next multiple of the interval, and that non-zero value is what makes select keep it. With
  // interval 10, a frame at 12 s sets 20, so one at 19 s is dropped and one at 23 s is kept.
  std::vector<std::string> steps = {
      fmt::format("select='if(gte(t,ld(0)),st(0,(floor(t/{0})+1)*{0}),0)'", interval)};
  auto add = [&](const std::vector<std::string>& more) { steps.insert(steps.end(), more.begin(), more.end()); };
  const bool hdr = !dynamic.empty() && dynamic != "sdr";
  // HDR that no chip tone-maps goes through the lookup table on the processor, last.
  bool lut = false;
  TrickRun run;
  if (hw && caps && caps->hwDecode == "vaapi" && decodesOnChip(caps, codec, hdr ? 10 : 8)) {
    run.input = {"-init_hw_device", "vaapi=va:" + vaapiDevice()};
    // The OpenCL device is derived from the VA-API one, which lets hwmap below hand frames over on
    // the chip.
    if (hdr && caps->tonemap == "opencl") run.input.insert(run.input.end(), {"-init_hw_device", "opencl=ocl@va"});
    run.input.insert(run.input.end(), {"-filter_hw_device", "va", "-hwaccel", "vaapi", "-hwaccel_output_format",
                                       "vaapi", "-hwaccel_device", "va"});
    auto scaling = [&](std::string_view f) -> std::vector<std::string> {
      // With an unknown size, ffmpeg works out an even height itself. Otherwise the height is
      // rounded down and then up to even: 1920x812 at width 320 gives 135, then 136.
      if (width < 1 || height <= 0) return {fmt::format("scale_vaapi=w={}:h=-2:format={}", tileW, f)};
      int64_t th = height * tileW / width;
      if (th % 2 != 0) th++;
      return vaapiScale(caps, static_cast<int>(height), static_cast<int>(tileW), static_cast<int>(th), f);
    };
    if (hdr && caps->tonemap == "opencl") {
      // The first tone-mapping step goes before scaling and the second after the frames are mapped
      // to OpenCL.
      auto tm = openclTonemap(caps, dynamic);
      if (!tm.empty()) steps.push_back(tm[0]);
      add(scaling("p010"));
      steps.push_back("hwmap=derive_device=opencl:mode=read");
      if (tm.size() > 1) steps.push_back(tm[1]);
      add({"hwdownload", "format=nv12"});
    } else if (hdr && caps->tonemap == "vaapi") {
      add(scaling("p010"));
      add({"tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709", "hwdownload", "format=nv12"});
    } else if (hdr) {
      // The chip scales but cannot tone-map, so the frames come down in 10 bits for the table to
      // work on.
      add(scaling("p010"));
      add({"hwdownload", "format=p010le"});
      lut = true;
    } else {
      add(scaling("nv12"));
      add({"hwdownload", "format=nv12"});
    }
  } else {
    // Without caps or with hw off, the input options stay empty.
    if (hw && caps) run.input = hwDecodeArgs(caps->hwDecode, codec);
    steps.push_back(fmt::format("scale={}:-2:flags=lanczos", tileW));
    lut = hdr;
  }
  if (lut) {
    auto table = lutSteps(lutDir, dynamic, peak);
    if (!table) return base::fail(table.error());
    add(*table);
  }
  steps.push_back("showinfo");
  run.filter = base::join(steps, ",");
  return run;
}

}  // namespace brindel::norm
