/*
 * Recognises an edition from the way its name is written and gives its display names. editionNames
 * normalises the text, finds its key in the spelling table and then the row of names for that key.
 * Both tables are compiled in and turned into maps on first use, which later calls share without
 * changing them. The key strings tie the two together, so a key used by a spelling needs a row of
 * labels too.
 */
#include "meta/edition.h"

#include <array>

#include "base/unicode.h"

namespace brindel::meta {

namespace edition_detail {

// Links one way of writing an edition to its key; several spellings may share a key.
struct Spelling {
  const char* spelling;
  const char* key;
};
// Spellings must be lower case with straight apostrophes, because editionNames brings its input to
// that form before looking it up. The match is on the whole text: "extended cut" is found, "the
// extended cut" is not.
constexpr std::array<Spelling, 20> spellings{{
    {"extended", "extended"}, {"extended edition", "extended"}, {"extended cut", "extended"},
    {"extended version", "extended"}, {"version longue", "extended"},
    {"theatrical", "theatrical"}, {"theatrical cut", "theatrical"}, {"theatrical edition", "theatrical"},
    {"theatrical version", "theatrical"}, {"version cinéma", "theatrical"},
    {"director's cut", "director"}, {"directors cut", "director"}, {"director cut", "director"},
    {"unrated", "unrated"}, {"uncensored", "unrated"},
    {"uncut", "uncut"},
    {"special edition", "special"},
    {"collector's edition", "collector"},
    {"anniversary edition", "anniversary"},
    {"remastered", "remastered"},
}};

// The position of a code here selects the name in each row of labels, so a change of order has to
// be made in every row as well.
constexpr std::array<const char*, 11> languages{"en", "fr", "de", "es", "it", "pt", "nl", "ja", "ko", "zh", "ru"};

// One edition's names. All eleven must be given: a shorter list still compiles but leaves null
// pointers, from which no string can be built.
struct Labels {
  const char* key;
  std::array<const char*, 11> names;  // in the order of `languages`
};
// "unrated" and "uncut" share one Korean name but stay separate keys, so a display name does not
// always lead back to a single edition.
constexpr std::array<Labels, 9> labels{{
    {"extended",
     {"Extended", "Version longue", "Langfassung", "Versión extendida", "Versione estesa", "Versão estendida",
      "Uitgebreide versie", "エクステンデッド版", "확장판", "加长版", "Расширенная версия"}},
    {"theatrical",
     {"Theatrical", "Version cinéma", "Kinofassung", "Versión de cines", "Versione cinematografica",
      "Versão de cinema", "Bioscoopversie", "劇場公開版", "극장판", "院线版", "Театральная версия"}},
    {"director",
     {"Director's Cut", "Version du réalisateur", "Director's Cut", "Montaje del director", "Director's Cut",
      "Versão do diretor", "Director's Cut", "ディレクターズ・カット版", "감독판", "导演剪辑版",
      "Режиссёрская версия"}},
    {"unrated",
     {"Unrated", "Version non censurée", "Unrated", "Versión sin censura", "Versione non censurata",
      "Versão sem censura", "Ongecensureerde versie", "無修正版", "무삭제판", "未分级版", "Версия без цензуры"}},
    {"uncut",
     {"Uncut", "Version intégrale", "Uncut", "Versión íntegra", "Versione integrale", "Versão integral",
      "Integrale versie", "完全版", "무삭제판", "未删减版", "Полная версия"}},
    {"special",
     {"Special Edition", "Édition spéciale", "Special Edition", "Edición especial", "Edizione speciale",
      "Edição especial", "Speciale editie", "特別版", "스페셜 에디션", "特别版", "Специальное издание"}},
    {"collector",
     {"Collector's Edition", "Édition collector", "Collector's Edition", "Edición coleccionista",
      "Edizione da collezione", "Edição de colecionador", "Verzameleditie", "コレクターズ・エディション",
      "컬렉터스 에디션", "珍藏版", "Коллекционное издание"}},
    {"anniversary",
     {"Anniversary Edition", "Édition anniversaire", "Jubiläumsausgabe", "Edición aniversario",
      "Edizione anniversario", "Edição de aniversário", "Jubileumeditie", "記念版", "기념판", "周年纪念版",
      "Юбилейное издание"}},
    {"remastered",
     {"Remastered", "Version remasterisée", "Remastered", "Versión remasterizada", "Versione rimasterizzata",
      "Versão remasterizada", "Geremasterde versie", "リマスター版", "리마스터판", "修复版",
      "Ремастированная версия"}},
}};

}  // namespace edition_detail

const std::map<std::string, std::string, std::less<>>& editionKeys() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> m;
    // emplace keeps the first entry, so a spelling listed twice would hold its earlier key.
    for (const auto& s : edition_detail::spellings) m.emplace(s.spelling, s.key);
    return m;
  }();
  return table;
}

const std::map<std::string, std::map<std::string, std::string>, std::less<>>& editionLabels() {
  static const auto table = [] {
    std::map<std::string, std::map<std::string, std::string>, std::less<>> m;
    for (const auto& row : edition_detail::labels) {
      auto& names = m[row.key];
      // Pairs code i with name i: for "director", index 1 joins "fr" to "Version du réalisateur".
      for (size_t i = 0; i < edition_detail::languages.size(); ++i)
        names.emplace(edition_detail::languages[i], row.names[i]);
    }
    return m;
  }();
  return table;
}

std::map<std::string, std::string> editionNames(std::string_view name) {
  std::string s(base::trimUnicodeSpace(name));
  std::string straight;
  straight.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // The typographic apostrophe U+2019 takes three bytes in UTF-8 and is replaced by one plain
    // apostrophe. Near the end of the text compare looks at what is left, so a shorter rest simply
    // does not match.
    if (s.compare(i, 3, "\u2019") == 0) {
      straight += '\'';
      i += 3;
    } else {
      straight += s[i++];
    }
  }
  // "Director’s Cut" has become "Director's Cut" by now; in lower case it is the spelling whose
  // key is "director".
  std::string low = base::lowerText(straight);
  const auto& keys = editionKeys();
  auto k = keys.find(low);
  if (k == keys.end()) return {};
  const auto& table = editionLabels();
  auto row = table.find(k->second);
  // Returns a copy, which the caller may change without touching the shared table.
  return row == table.end() ? std::map<std::string, std::string>{} : row->second;
}

}  // namespace brindel::meta
