// The decoding options and filter chain of the keyframe-only seek-thumbnail run: the
// processor path, and the video-chip path with fake VA-API capabilities (no device is
// opened here: only the arguments are checked).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "norm/caps.h"
#include "norm/trickargs.h"

namespace brindel::norm {
namespace {

namespace fs = std::filesystem;

// Register 0 holds the next due time and starts at 0. A frame at or after it is kept, because st()
// returns the stored value, which is not zero; other frames give 0 and are dropped. A keyframe at
// 12.5 s sets the next due time to (1+1)*10 = 20, so a late keyframe does not shift the later ones
// off the grid.
const std::string kSelect = "select='if(gte(t,ld(0)),st(0,(floor(t/10)+1)*10),0)'";

// The keys of the decode map are "codec/bits". An empty tonemap describes a chip that cannot
// tone-map.
Capabilities vaapi(std::map<std::string, bool> decodes, std::string tonemap = "") {
  Capabilities c;
  c.hwDecode = "vaapi";
  c.hwDecodes = std::move(decodes);
  c.tonemap = std::move(tonemap);
  return c;
}

// The process id in the name keeps parallel test runs apart. The folder is only named here, not
// created; the destructor removes it even when an ASSERT leaves the test early.
struct Lut {
  std::string dir = (fs::temp_directory_path() / ("brindel-trickargs-" + std::to_string(::getpid()))).string();
  ~Lut() { fs::remove_all(dir); }
};

TEST(TrickArgs, ProcessorAndChipChains) {
  Lut lut;
  // 8-bit HEVC is listed as well, so it is av1 that this chip lacks in the cases below.
  const Capabilities h264only = vaapi({{"h264/8", true}, {"hevc/8", true}});
  const Capabilities hevc10 = vaapi({{"hevc/10", true}, {"h264/8", true}});
  const Capabilities hevc10vaapiTM = vaapi({{"hevc/10", true}}, "vaapi");
  // A null caps pointer stands for a worker without a chip, and a size of 0x0 for a source whose
  // size is unknown.
  struct Case {
    const char* name;
    const Capabilities* caps;
    std::string codec, dynamic;
    int64_t w, h;
    bool hw;
    std::vector<std::string> input;     // exact
    std::vector<std::string> steps;     // the chain's steps in order, after the select step
  };
  // One device, named va, serves both decoding and filtering. The vaapi output format keeps frames
  // in chip memory, which is why the chip chains need hwdownload before any processor filter.
  const std::vector<std::string> va = {"-init_hw_device", "vaapi=va:" + vaapiDevice(), "-filter_hw_device", "va",
                                       "-hwaccel",        "vaapi",  "-hwaccel_output_format", "vaapi",
                                       "-hwaccel_device", "va"};
  // With a known size the chip halves the picture while it stays at least 768 wide, then takes the
  // last step: 3840, 1920, 960, 768, with the height 2160*768/3840 = 432. With an unknown size
  // there is one step, and -2 derives an even height from the aspect ratio. PQ frames stay 10-bit
  // (p010) until they are tone-mapped.
  const std::vector<Case> cases = {
      {"SDR H.264 on the processor", nullptr, "h264", "sdr", 1920, 1080, false, {},
       {"scale=768:-2:flags=lanczos", "showinfo"}},
      {"hw off takes the processor even with VA-API", &h264only, "h264", "sdr", 1920, 1080, false, {},
       {"scale=768:-2:flags=lanczos", "showinfo"}},
      {"an empty range is SDR and probes the chip at 8 bits", &h264only, "h264", "", 1920, 1080, true, va,
       {"scale_vaapi=w=960:h=540", "scale_vaapi=w=768:h=432:format=nv12:extra_hw_frames=24", "hwdownload",
        "format=nv12", "showinfo"}},
      {"unknown size on the chip", &h264only, "h264", "sdr", 0, 0, true, va,
       {"scale_vaapi=w=768:h=-2:format=nv12", "hwdownload", "format=nv12", "showinfo"}},
      {"a codec the chip cannot decode: decoded by its own options, scaled on the processor", &h264only, "av1", "sdr",
       1920, 1080, true, hwDecodeArgs("vaapi", "av1"),
       {"scale=768:-2:flags=lanczos", "showinfo"}},
      {"PQ on the chip without its tone mapping: downloaded, then the table", &hevc10, "hevc", "pq", 3840, 2160, true,
       va,
       {"scale_vaapi=w=1920:h=1080", "scale_vaapi=w=960:h=540", "scale_vaapi=w=768:h=432:format=p010:extra_hw_frames=24", "hwdownload",
        "format=p010le", "format=yuv420p10le", "scale=in_color_matrix=bt2020:in_range=tv", "format=gbrp16le", "lut3d",
        "scale=out_color_matrix=bt709:out_range=pc", "showinfo"}},
      {"PQ tone-mapped on the chip", &hevc10vaapiTM, "hevc", "pq", 0, 0, true, va,
       {"scale_vaapi=w=768:h=-2:format=p010", "tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709", "hwdownload",
        "format=nv12", "showinfo"}},
      {"PQ on the processor", nullptr, "hevc", "pq", 3840, 2160, false, {},
       {"scale=768:-2:flags=lanczos", "format=yuv420p10le", "scale=in_color_matrix=bt2020:in_range=tv",
        "format=gbrp16le", "lut3d", "scale=out_color_matrix=bt709:out_range=pc", "showinfo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 10 and the 768 are the interval in kSelect and the width in the expected scale steps, so
    // they must change together.
    auto r = trickArgs(c.caps, c.codec, c.dynamic, lut.dir, c.w, c.h, 1000, 10, 768, c.hw);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->input, c.input);
    // Has to stop the test on failure, since the substr below relies on this prefix being there.
    ASSERT_TRUE(r->filter.starts_with(kSelect + ",")) << r->filter;
    // Split the rest on the commas between steps (the select step holds the only commas
    // inside quotes, and it is gone).
    std::vector<std::string> steps;
    std::string rest = r->filter.substr(kSelect.size() + 1);
    // The bound includes rest.size(), so a trailing comma would yield an empty last step and be
    // noticed. After the last real step, "at" is one past the size and the loop ends.
    for (size_t at = 0; at <= rest.size();) {
      size_t comma = rest.find(',', at);
      if (comma == std::string::npos) comma = rest.size();
      steps.push_back(rest.substr(at, comma - at));
      at = comma + 1;
    }
    ASSERT_EQ(steps.size(), c.steps.size()) << r->filter;
    for (size_t i = 0; i < steps.size(); i++) {
      // The path of the table depends on the process id, so only the two ends of this step are
      // compared.
      if (c.steps[i] == "lut3d") {
        EXPECT_TRUE(steps[i].starts_with("lut3d=file=")) << steps[i];
        EXPECT_TRUE(steps[i].ends_with(":interp=tetrahedral")) << steps[i];
      } else {
        EXPECT_EQ(steps[i], c.steps[i]);
      }
    }
  }
}

TEST(TrickArgs, AnUnwritableTableFolderFails) {
  // No folder can be created under /proc, even by root, so writing the tone-mapping table has to
  // fail.
  auto r = trickArgs(nullptr, "hevc", "pq", "/proc/no-such-folder/luts", 3840, 2160, 1000, 10, 768, false);
  EXPECT_FALSE(r);
  auto sdr = trickArgs(nullptr, "h264", "sdr", "/proc/no-such-folder/luts", 1920, 1080, 0, 10, 768, false);
  EXPECT_TRUE(sdr) << "an SDR source needs no table";
}

}  // namespace
}  // namespace brindel::norm
