// Hot paths of the ffmpeg runner: reading stored probes, writing them back, progress
// parsing, command lines, and the cost of starting a child.
#include <benchmark/benchmark.h>

#include <string>

#include "ff/color.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "base/jsonvalue.h"
#include "platform/process.h"

namespace ff = brindel::ff;

namespace {

// A film-like probe: one video, n audio and subtitle streams, chapters.
std::string probeText(int streams) {
  // The count includes the video stream, so 8 gives one video and seven audio streams. The text is
  // assembled by hand, and each later piece brings its own leading comma.
  std::string s = R"({"format":{"filename":"/m/film.mkv","format_name":"matroska,webm","duration":"7200.5",)"
                  R"("start_time":"0.000000","size":"12345678901","bit_rate":"13700000","tags":{"title":"Film"}},"streams":[)";
  // The HDR transfer and both side data entries are there so that the colour accessors timed below
  // have real values to work on.
  s += R"({"index":0,"codec_name":"hevc","codec_type":"video","profile":"Main 10","width":3840,"height":2160,)"
       R"("pix_fmt":"yuv420p10le","color_range":"tv","color_space":"bt2020nc","color_transfer":"smpte2084",)"
       R"("color_primaries":"bt2020","r_frame_rate":"24000/1001","avg_frame_rate":"24000/1001",)"
       R"("disposition":{"default":1,"forced":0,"attached_pic":0},"tags":{"DURATION":"02:00:00.500000000"},)"
       R"("side_data_list":[{"side_data_type":"Mastering display metadata","red_x":"34000/50000","red_y":"16000/50000",)"
       R"("max_luminance":"10000000/10000","min_luminance":"50/10000"},)"
       R"({"side_data_type":"Content light level metadata","max_content":1000,"max_average":400}]})";
  // Starts at 1 because the video stream already holds index 0.
  for (int i = 1; i < streams; ++i) {
    s += R"(,{"index":)" + std::to_string(i) +
         R"(,"codec_name":"eac3","codec_type":"audio","channels":6,"channel_layout":"5.1 side","sample_rate":"48000",)"
         R"("disposition":{"default":0,"forced":0},"tags":{"language":"fre","title":"Audio )" +
         std::to_string(i) + R"(","DURATION":"02:00:00.480000000"}})";
  }
  s += R"(],"chapters":[)";
  for (int i = 0; i < 24; ++i) {
    // Chapters are 300 s long and meet end to start; the last, number 23, runs from 6900 to 7200,
    // just inside the 7200.5 s duration.
    s += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"start_time":")" +
         std::to_string(i * 300) + R"(.0","end_time":")" + std::to_string(i * 300 + 300) +
         R"(.0","tags":{"title":"Chapter"}})";
  }
  return s + "]}";
}

void BM_ParseProbe(benchmark::State& st) {
  // Built before the loop, so only parsing is timed.
  auto text = probeText(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto p = ff::parseProbe(text);
    benchmark::DoNotOptimize(p);
  }
  // Iterations times text size gives bytes per second, which makes the short and the long probe
  // comparable.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
// 8 streams stand for an ordinary film; 1000 show how the cost grows with the stream count.
BENCHMARK(BM_ParseProbe)->Arg(8)->Arg(1000);

void BM_ProbeJSON(benchmark::State& st) {
  // Parsed once outside the loop, which leaves only the writing back in the measurement.
  auto p = *ff::parseProbe(probeText(static_cast<int>(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(ff::probeJSON(p));
}
BENCHMARK(BM_ProbeJSON)->Arg(8)->Arg(1000);

// One iteration makes all the calls, so the figure is the cost of the whole set and not of a
// single accessor.
void BM_Accessors(benchmark::State& st) {
  auto p = *ff::parseProbe(probeText(8));
  for (auto _ : st) {
    auto* v = p.mainVideo();
    benchmark::DoNotOptimize(p.duration());
    benchmark::DoNotOptimize(v->dynamic());
    benchmark::DoNotOptimize(v->peakNits());
    benchmark::DoNotOptimize(v->masteringDisplay());
    benchmark::DoNotOptimize(ff::colorFixOf(v));
  }
}
BENCHMARK(BM_Accessors);

void BM_ParseProgress(benchmark::State& st) {
  std::string block =
      "frame=1234\nfps=48.0\nstream_0_0_q=28.0\nbitrate=1234.5kbits/s\ntotal_size=12345678\nout_time_us=51234567\n"
      "out_time_ms=51234567\nout_time=00:00:51.234567\ndup_frames=0\ndrop_frames=0\nspeed=2.05x\nprogress=continue\n";
  std::string text;
  // A thousand reports in one text make the per-line work outweigh the cost of setting up a parse.
  for (int i = 0; i < 1000; ++i) text += block;
  for (auto _ : st) {
    // Must restart at 0 in each iteration, or every parse after the first would find the input
    // already used up.
    size_t at = 0;
    double last = 0;
    ff::parseProgress(
        [&](char* b, size_t n) {
          // Hands out at most n bytes and moves on: with 100 bytes left and n = 4096 it returns
          // 100, then 0 on the next call, which marks the end of input as read() does. Blocks may
          // be split at any byte, as from a pipe.
          size_t k = std::min(n, text.size() - at);
          std::copy_n(text.data() + at, k, b);
          at += k;
          return k;
        },
        [&](double s, double) { last = s; });
    benchmark::DoNotOptimize(last);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseProgress);

void BM_ShellLine(benchmark::State& st) {
  // The arguments mix plain words with ones a shell would misread: spaces, an ampersand, a
  // question mark, a line break and an apostrophe. Both the plain and the quoting case are thus
  // timed.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-headers",
                                   "Authorization: Bearer abc\r\n", "-i", "http://127.0.0.1/media/1/source?t=tok&x=1",
                                   "-map", "0:v:0", "-c:v", "libx264", "-vf",
                                   "scale=1280:-2,format=yuv420p", "/tmp/out dir/it's.mp4"};
  for (auto _ : st) benchmark::DoNotOptimize(ff::shellLine("/usr/bin/ffmpeg", args));
}
BENCHMARK(BM_ShellLine);

// Starting and reaping a child through the spawner thread.
void BM_SpawnTrue(benchmark::State& st) {
  brindel::platform::SpawnSpec spec;
  spec.program = "/bin/true";
  // Waiting inside the loop puts the child's whole life into the time and leaves no more than one
  // child at once. A failed spawn has nothing to wait for.
  for (auto _ : st) {
    auto c = brindel::platform::spawn(spec);
    if (c) (*c)->wait();
  }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// Uses the same 8-stream text as the smaller BM_ParseProbe case, so the two times set side by side
// show how much of a probe's cost is plain JSON parsing.
void BM_JSONParseOnly(benchmark::State& st) {
  auto text = probeText(8);
  for (auto _ : st) benchmark::DoNotOptimize(brindel::base::parseJSON(text));
}
BENCHMARK(BM_JSONParseOnly);
}  // namespace
