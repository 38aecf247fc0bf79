/*
 * Settles the code page by elimination: a UTF-16 byte-order mark or valid UTF-8 at the start of
 * the file means that none is needed, and anything else is judged by the language alone, through
 * the table, without weighing what the bytes might spell.
 */
#include "subs/text.h"

#include <cstdio>
#include <memory>

#include "base/text.h"
#include "lang/lang.h"

namespace brindel::subs {

namespace {

constexpr size_t kLook = 1 << 20;

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& langCharsets() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"ru", "CP1251"}, {"uk", "CP1251"}, {"be", "CP1251"}, {"bg", "CP1251"}, {"sr", "CP1251"},
      {"mk", "CP1251"}, {"pl", "CP1250"}, {"cs", "CP1250"}, {"sk", "CP1250"}, {"hu", "CP1250"},
      {"ro", "CP1250"}, {"hr", "CP1250"}, {"sl", "CP1250"}, {"bs", "CP1250"}, {"el", "CP1253"},
      {"tr", "CP1254"}, {"he", "CP1255"}, {"ar", "CP1256"}, {"fa", "CP1256"}, {"et", "CP1257"},
      {"lv", "CP1257"}, {"lt", "CP1257"}, {"vi", "CP1258"}, {"th", "CP874"},  {"zh", "GB18030"},
      {"ja", "SHIFT_JIS"}, {"ko", "CP949"},
  };
  return table;
}

std::string charset(const std::string& path, std::string_view lang) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return "";
  std::string b(kLook, '\0');
  size_t n = std::fread(b.data(), 1, kLook, f.get());
  b.resize(n);
  // The bytes FF and FE never occur in UTF-8, so without this test a UTF-16 file would fail the
  // next one and be given a code page.
  if (n >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'))) return "";
  if (base::isValidUTF8(b)) return "";
  if (n == kLook) {
    // The limit may have cut the last character in two: step back over up to three
    // continuation bytes and test what stands before the byte reached.
    size_t i = n - 1;
    for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(b[i]) & 0xC0) == 0x80; ++k) --i;
    if (base::isValidUTF8(std::string_view(b).substr(0, i))) return "";
  }
  // The table is keyed by base codes, so a longer tag has to be reduced before the lookup.
  std::string want = lang::base(lang);
  for (const auto& [code, page] : langCharsets())
    if (code == want) return std::string(page);
  return "CP1252";
}

}  // namespace brindel::subs
