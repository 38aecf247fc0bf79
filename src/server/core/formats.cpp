/*
 * Maps channel counts and codec names to display words by fixed comparisons, without state. Letter
 * case matters in the text comparisons.
 */
#include "server/core/formats.h"

namespace brindel::server {

std::string channelLayout(int channels) {
  switch (channels) {
    case 1: return "1.0";
    case 2: return "2.0";
    case 6: return "5.1";
    case 8: return "7.1";
    // A count without a usual name keeps its number: 3 gives "3ch".
    default: return std::to_string(channels) + "ch";
  }
}

std::string codecLabel(std::string_view codec) {
  // Prefix tests accept strings that carry a profile after the codec, so "mp4a.40.2" gives "AAC".
  if (codec.starts_with("mp4a")) return "AAC";
  if (codec == "opus") return "Opus";
  if (codec == "ec-3") return "E-AC-3";
  if (codec == "ac-3") return "AC-3";
  if (codec == "mlpa") return "TrueHD";
  if (codec == "dtsl" || codec == "dtsh") return "DTS-HD";
  if (codec == "dtsc") return "DTS";
  if (codec == "fLaC") return "FLAC";
  if (codec.starts_with("avc")) return "H.264";
  if (codec.starts_with("hvc") || codec.starts_with("hev")) return "HEVC";
  if (codec.starts_with("av01")) return "AV1";
  return std::string(codec);
}

std::string soundFormat(std::string_view codecName, std::string_view text) {
  const bool atmos = text.find("atmos") != std::string_view::npos;
  if ((codecName == "eac3" || codecName == "truehd") && atmos) return "Dolby Atmos";
  if (codecName == "truehd") return "Dolby TrueHD";
  if (codecName == "eac3") return "Dolby Digital Plus";
  if (codecName == "ac3") return "Dolby Digital";
  if (codecName == "dts") {
    // The more specific names come first: "dts-hd ma" also contains "dts-hd", so testing the
    // shorter one earlier would hide DTS-HD MA.
    if (text.find("dts:x") != std::string_view::npos) return "DTS:X";
    if (text.find("dts-hd ma") != std::string_view::npos) return "DTS-HD MA";
    if (text.find("dts-hd") != std::string_view::npos) return "DTS-HD";
    return "DTS";
  }
  return "";
}

}  // namespace brindel::server
