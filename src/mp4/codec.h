// Codec strings (RFC 6381) from decoder configuration records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brindel::mp4 {

// "hvc1.2.4.L153.B0" from an hvcC body (at least 13 bytes).
std::string hevcCodec(std::string_view entryType, std::span<const uint8_t> hvcC);
// "av01.0.08M.10" from an av1C body (at least 4 bytes).
std::string av1Codec(std::span<const uint8_t> av1C);
// "mp4a.40.2", "mp4a.40.29", "mp4a.6B" from an esds body; empty when it cannot tell.
std::string esdsCodec(std::span<const uint8_t> esds);
// The channel count an AAC esds body's AudioSpecificConfig gives (8 for 7.1); 0 when it
// does not say (a program config element, another codec, a cut body).
int esdsChannels(std::span<const uint8_t> esds);

}  // namespace brindel::mp4
