/*
 * Builds small media files by running ffmpeg on generated noise, tones and test pictures, and
 * measures the loudness of a finished file. Both makers take their surround sound from the same
 * noise expression, whose gain sets how loud the track is. The film maker first writes its
 * subtitles and chapters as text files in a folder beside the output, then muxes everything in a
 * single ffmpeg run. The loudness reader works on the text that ffmpeg prints, not on the samples.
 */
#include "media.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "base/regex.h"
#include "ff/tools.h"
#include "fixtures.h"

namespace normtest {

namespace media_impl {
// Builds one expression per channel, joined by "|". random() lies between 0 and 1, so r*2-1
// spreads it over -1 to 1 and a gain of 0.05 keeps samples within ±0.05.
std::string noise51(double seconds, double gain) {
  std::string ch;
  for (int i = 0; i < 6; ++i) ch += fmt::format("{}{}*(random({})*2-1)", i ? "|" : "", gain, i);
  return fmt::format("aevalsrc={}:c=5.1:s=48000:d={}", ch, seconds);
}
}  // namespace media_impl

void makeSurround(const std::string& path, double seconds, double gain) {
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", media_impl::noise51(seconds, gain), "-c:a", "ac3", "-b:a", "384k", path});
}

void makeFilm(const std::string& path, double seconds) {
  const std::string dir = path + ".parts";
  std::filesystem::create_directories(dir);
  fftest::writeFile(dir + "/eng.srt",
                    "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n2\n00:00:01,200 --> 00:00:01,800\nAgain\n");
  fftest::writeFile(dir + "/fra.ass",
                    "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 90\n\n[V4+ Styles]\n"
                    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
                    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                    "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,"
                    "2,10,10,10,1\n\n[Events]\n"
                    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                    "Dialogue: 0,0:00:00.30,0:00:01.10,Default,,0,0,0,,Bonjour\n");
  // Times are in milliseconds, so seconds * 500 is the middle: a 3 s film gets chapters 0 to 1500
  // and 1500 to 3000.
  fftest::writeFile(dir + "/chapters.txt",
                    fmt::format(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND={}\ntitle=One\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\ntitle=Two\n",
                                int(seconds * 500), int(seconds * 500), int(seconds * 1000)));
  // Inputs count from 0 in the order given: picture, noise, sine, SRT, ASS, chapters. The -map
  // order sets the output order, which options such as -c:a:1 and -metadata:s:s:1 count by, so
  // moving an input or a map means renumbering the rest.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", fmt::format("testsrc2=s=160x90:r=25:d={}", seconds), "-f", "lavfi", "-i",
                       media_impl::noise51(seconds, 0.05), "-f", "lavfi", "-i", fmt::format("sine=f=330:d={}", seconds), "-i",
                       dir + "/eng.srt", "-i", dir + "/fra.ass", "-i", dir + "/chapters.txt", "-map", "0:v", "-map",
                       "1:a", "-map", "2:a", "-map", "3:s", "-map", "4:s", "-map_metadata", "5", "-map_chapters", "5",
                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a:0", "ac3", "-c:a:1",
                       "aac", "-ac:a:1", "2", "-c:s:0", "srt", "-c:s:1", "ass", "-metadata:s:a:0", "language=eng",
                       "-metadata:s:a:1", "language=fre", "-metadata:s:s:0", "language=eng", "-metadata:s:s:1",
                       "language=fra", "-disposition:a:0", "default", path});
}

double integratedLoudness(const std::string& path) {
  auto a = brindel::ff::output(brindel::base::background(), {"-i", path, "-af", "ebur128", "-f", "null", "-"});
  // The heading is part of the pattern because ebur128 also logs running "I: ... LUFS" values
  // while it works; only the closing summary has the heading.
  static const std::unique_ptr<RE2> summary = brindel::base::mustCompile(R"(Integrated loudness:\s*I:\s*(-?[0-9.]+) LUFS)");
  double v = std::numeric_limits<double>::quiet_NaN();
  std::string text = a.text;
  // The summary lines follow each other; join them so that one pattern reads the value.
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::string num;
  if (RE2::PartialMatch(text, *summary, &num)) v = std::stod(num);
  return v;
}

}  // namespace normtest
