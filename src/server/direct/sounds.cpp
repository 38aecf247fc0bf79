/*
 * Decides how a track's sound is converted and reads the frame headers of the two output formats.
 * soundTrackOf turns a stem id into a track copy with its flag set, and codec then picks the
 * encoder record, bitrate and channels from that copy.
 */
#include "server/direct/sounds.h"

#include <algorithm>

namespace brindel::server {

namespace {

// The 13-bit ADTS length spans three bytes: 0x00, 0x20, 0x60 at b[3] to b[5] give 256 + 3 = 259,
// header included.
int aacSize(const unsigned char* b) { return ((b[3] & 3) << 11) | (b[4] << 3) | (b[5] >> 5); }

// ADTS: 7 bytes, 9 with a CRC; a frame of more than one raw block has no single sample.
int aacHeader(const unsigned char* b) {
  if ((b[6] & 3) != 0) return -1;
  return (b[1] & 1) ? 7 : 9;
}

// An E-AC-3 syncframe is a sample as it is.
int eac3Header(const unsigned char*) { return 0; }

int eac3Size(const unsigned char* b) {
  if (b[0] != 0x0B || b[1] != 0x77) return 0;
  // The field counts 16-bit words minus one: 0x017F is 383, so the frame has 768 bytes.
  return (((b[2] & 7) << 8) | b[3]) * 2 + 2;
}

}  // namespace

const SoundCodec& aacSound() {
  static const SoundCodec c{"aac", "mp4a.40.2", 1024, 1, "adts", "aac", {"-bsf:a", "aac_adtstoasc"}, aacSize, aacHeader};
  return c;
}

const SoundCodec& eac3Sound() {
  static const SoundCodec c{"eac3", "ec-3", 1536, 0, "eac3", "eac3", {}, eac3Size, eac3Header};
  return c;
}

SoundChoice codec(const DirectTrack& t) {
  norm::Sound s = t.sound;
  if (s.low == 0 && s.stereo == 0 && s.multi == 0 && s.below == 0)
    s = {.low = 96, .stereo = 160, .multi = 384, .below = 480};
  const int ch = std::clamp(t.channels, 1, 6);
  // The eac3 flag is tested first and so wins over light.
  if (t.eac3) return {&eac3Sound(), 448, ch};
  if (t.light) return {&aacSound(), s.low, std::min(ch, 2)};
  if (ch > 2 && s.multi > 0) return {&aacSound(), s.multi, ch};
  return {&aacSound(), s.stereo, std::min(ch, 2)};
}

std::optional<DirectTrack> soundTrackOf(const DirectInfo& d, int64_t stem) {
  const int64_t id = -stem;
  if (id < 3000 || id > 5999) return std::nullopt;
  // Stem -4002 gives kind 4 and track 2.
  const int64_t kind = id / 1000;
  const int64_t t = id % 1000;
  for (const DirectTrack& a : d.audio) {
    if (a.track != t) continue;
    DirectTrack out = a;
    if (kind == 3 && a.live) return out;
    if (kind == 4) {
      out.light = true;
      return out;
    }
    if (kind == 5 && a.live && a.channels > 2) {
      out.eac3 = true;
      return out;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brindel::server
