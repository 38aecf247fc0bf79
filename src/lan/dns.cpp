/*
 * Converts DNS messages between their wire bytes and the Message structure, and compares names.
 * encode writes the header, then questions and records through putName and putRecord into one
 * growing string. decode walks the bytes with a single Reader, whose position and ok flag are
 * shared by the reads of the whole message: a read that fails clears ok, and the message is then
 * given up as a whole. In text, names are escaped by escapeLabel and taken apart again by
 * labelsOf, so a dot inside a label survives the round trip.
 */
#include "lan/dns.h"

#include <cstring>

namespace brindel::lan::dns {

namespace dns_detail {

void put16(std::string& o, uint16_t v) {
  o += static_cast<char>(v >> 8);
  o += static_cast<char>(v & 0xff);
}
void put32(std::string& o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v & 0xffff));
}

// Splits a presentation-form name into raw labels.
std::vector<std::string> labelsOf(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A backslash that ends the name fails this test and is kept as an ordinary character.
    if (c == '\\' && i + 1 < name.size()) {
      auto digit = [&](size_t k) { return k < name.size() && name[k] >= '0' && name[k] <= '9'; };
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        // Three digits are a decimal byte value: "\032" gives 32, a space. The remainder keeps
        // larger numbers in a byte, so "\999" gives 231.
        cur += static_cast<char>(((name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0')) % 256);
        i += 3;
      } else {
        cur += name[++i];
      }
    } else if (c == '.') {
      // Empty labels are dropped, so "a.b" and "a.b." give the same two labels and "." gives none.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void putName(std::string& o, std::string_view name) {
  for (auto& l : labelsOf(name)) {
    // A length byte has six bits for the length, as its top two mark a compression pointer; a
    // longer label is cut to 63 bytes.
    size_t n = std::min<size_t>(l.size(), 63);
    o += static_cast<char>(n);
    o.append(l.data(), n);
  }
  o += '\0';
}

void putRecord(std::string& o, const Record& r) {
  putName(o, r.name);
  put16(o, r.type);
  put16(o, r.klass);
  put32(o, r.ttl);
  // The data is built apart because its length goes out before it.
  std::string d;
  switch (r.type) {
    case PTR:
      putName(d, r.target);
      break;
    case SRV:
      put16(d, r.priority);
      put16(d, r.weight);
      put16(d, r.port);
      putName(d, r.target);
      break;
    case TXT:
      for (auto& t : r.txt) {
        size_t n = std::min<size_t>(t.size(), 255);
        d += static_cast<char>(n);
        d.append(t.data(), n);
      }
      // TXT data holds at least one string, so an empty list becomes a single zero length byte;
      // decode skips it and gets the empty list back.
      if (r.txt.empty()) d += '\0';
      break;
    case A:
      d.append(reinterpret_cast<const char*>(r.a), 4);
      break;
    default:
      d = r.raw;
  }
  put16(o, static_cast<uint16_t>(d.size()));
  o += d;
}

// Big-endian reads over the whole message, which compression pointers need. Nothing here sets ok
// back to true, so callers may make several reads and check once.
struct Reader {
  std::string_view b;
  size_t p = 0;
  bool ok = true;
  uint16_t u16() {
    if (p + 2 > b.size()) {
      ok = false;
      return 0;
    }
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(b[p]) << 8) | static_cast<uint8_t>(b[p + 1]));
    p += 2;
    return v;
  }
  uint32_t u32() {
    // The high half is read in a statement of its own, since the operands of | have no fixed order
    // of evaluation.
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // A name at position at (following compression pointers); advances p past it when at == p.
  std::string name() {
    std::string out;
    size_t pos = p;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (pos >= b.size()) {
        ok = false;
        return out;
      }
      uint8_t len = static_cast<uint8_t>(b[pos]);
      if ((len & 0xC0) == 0xC0) {
        // The hop limit ends pointers that form a loop.
        if (pos + 1 >= b.size() || ++hops > 32) {
          ok = false;
          return out;
        }
        // The target is a 14-bit offset from the start of the message: the bytes C0 0C give 12,
        // just after the header.
        size_t target = ((len & 0x3F) << 8) | static_cast<uint8_t>(b[pos + 1]);
        // Only the first jump sets p: what follows the name in the message comes after that
        // pointer, wherever the later ones lead.
        if (!jumped) p = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if (len & 0xC0) {
        ok = false;
        return out;
      }
      if (len == 0) {
        if (!jumped) p = pos + 1;
        if (out.empty()) out = ".";
        return out;
      }
      if (pos + 1 + len > b.size()) {
        ok = false;
        return out;
      }
      out += escapeLabel(b.substr(pos + 1, len));
      out += '.';
      if (out.size() > 1024) {
        ok = false;
        return out;
      }
      pos += 1 + len;
    }
  }
};

}  // namespace dns_detail

// Always writes three digits, so that a digit following the escaped byte is not taken into it:
// byte 1 and then "5" become "\0015".
std::string escapeLabel(std::string_view label) {
  std::string out;
  for (unsigned char c : label) {
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < '!' || c > '~') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  // Comparing decoded labels makes "\097" equal to "a", while "a\.b", a single label, differs from
  // "a.b". Only ASCII letters are matched without case.
  auto la = dns_detail::labelsOf(a), lb = dns_detail::labelsOf(b);
  if (la.size() != lb.size()) return false;
  for (size_t i = 0; i < la.size(); ++i) {
    if (la[i].size() != lb[i].size()) return false;
    for (size_t k = 0; k < la[i].size(); ++k) {
      char x = la[i][k], y = lb[i][k];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
  }
  return true;
}

std::string encode(const Message& m) {
  using namespace dns_detail;
  std::string o;
  put16(o, m.id);
  put16(o, m.flags);
  put16(o, static_cast<uint16_t>(m.questions.size()));
  put16(o, static_cast<uint16_t>(m.answers.size()));
  put16(o, static_cast<uint16_t>(m.authorities.size()));
  put16(o, static_cast<uint16_t>(m.additionals.size()));
  for (auto& q : m.questions) {
    putName(o, q.name);
    put16(o, q.type);
    put16(o, q.klass);
  }
  for (auto* list : {&m.answers, &m.authorities, &m.additionals})
    for (auto& r : *list) putRecord(o, r);
  return o;
}

std::optional<Message> decode(std::string_view data) {
  using namespace dns_detail;
  Reader rd{data};
  Message m;
  m.id = rd.u16();
  m.flags = rd.u16();
  uint16_t qd = rd.u16(), an = rd.u16(), ns = rd.u16(), ar = rd.u16();
  if (!rd.ok) return std::nullopt;
  for (int i = 0; i < qd && rd.ok; ++i) {
    Question q;
    q.name = rd.name();
    q.type = rd.u16();
    q.klass = rd.u16();
    m.questions.push_back(std::move(q));
  }
  auto records = [&](int n, std::vector<Record>& out) {
    for (int i = 0; i < n && rd.ok; ++i) {
      Record r;
      r.name = rd.name();
      r.type = rd.u16();
      r.klass = rd.u16();
      r.ttl = rd.u32();
      uint16_t len = rd.u16();
      // Checked before the data is used, so the cases below can take len bytes from p without
      // leaving the message.
      if (!rd.ok || rd.p + len > data.size()) {
        rd.ok = false;
        return;
      }
      size_t end = rd.p + len;
      switch (r.type) {
        case PTR:
          r.target = rd.name();
          break;
        case SRV:
          r.priority = rd.u16();
          r.weight = rd.u16();
          r.port = rd.u16();
          r.target = rd.name();
          break;
        case TXT: {
          size_t p = rd.p;
          while (p < end) {
            uint8_t l = static_cast<uint8_t>(data[p]);
            // A string that would run past the record's data ends the list; those before it are
            // kept.
            if (p + 1 + l > end) break;
            if (l) r.txt.emplace_back(data.substr(p + 1, l));
            p += 1 + l;
          }
          break;
        }
        case A:
          if (len == 4) std::memcpy(r.a, data.data() + rd.p, 4);
          break;
        default:
          r.raw = std::string(data.substr(rd.p, len));
      }
      // The next record starts at the declared end, whatever was consumed: TXT, A and the default
      // case do not move p themselves.
      rd.p = end;
      out.push_back(std::move(r));
    }
  };
  records(an, m.answers);
  records(ns, m.authorities);
  records(ar, m.additionals);
  if (!rd.ok) return std::nullopt;
  return m;
}

}  // namespace brindel::lan::dns
