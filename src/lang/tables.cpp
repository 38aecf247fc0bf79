/*
 * Holds the fixed data for language tags: aliases from three-letter codes to canonical ones,
 * display names in French and English, and words in track titles that point to a region. The four
 * functions at the end hand out views of these arrays, which live for the whole run, so callers
 * may keep pointers into them. Tags and words are written in the form the lookups compare with,
 * since the searches themselves change no case.
 */
#include "lang/tables.h"

#include <array>

namespace brindel::lang {

namespace {

using namespace std::string_view_literals;

// ISO 639-2 codes of the languages that have an ISO 639-1 code. Where a language has
// both a bibliographic and a terminological code, both are listed, bibliographic first.
constexpr std::array<Alias, 206> kThreeLetter{{
    {"aar", "aa"}, {"abk", "ab"}, {"afr", "af"}, {"aka", "ak"}, {"alb", "sq"}, {"sqi", "sq"},
    {"amh", "am"}, {"ara", "ar"}, {"arg", "an"}, {"arm", "hy"}, {"hye", "hy"}, {"asm", "as"},
    {"ava", "av"}, {"ave", "ae"}, {"aym", "ay"}, {"aze", "az"}, {"bak", "ba"}, {"bam", "bm"},
    {"baq", "eu"}, {"eus", "eu"}, {"bel", "be"}, {"ben", "bn"}, {"bis", "bi"}, {"bos", "bs"},
    {"bre", "br"}, {"bul", "bg"}, {"bur", "my"}, {"mya", "my"}, {"cat", "ca"}, {"cha", "ch"},
    {"che", "ce"}, {"chi", "zh"}, {"zho", "zh"}, {"chu", "cu"}, {"chv", "cv"}, {"cor", "kw"},
    {"cos", "co"}, {"cre", "cr"}, {"cze", "cs"}, {"ces", "cs"}, {"dan", "da"}, {"div", "dv"},
    {"dut", "nl"}, {"nld", "nl"}, {"dzo", "dz"}, {"eng", "en"}, {"epo", "eo"}, {"est", "et"},
    {"ewe", "ee"}, {"fao", "fo"}, {"fij", "fj"}, {"fin", "fi"}, {"fre", "fr"}, {"fra", "fr"},
    {"fry", "fy"}, {"ful", "ff"}, {"geo", "ka"}, {"kat", "ka"}, {"ger", "de"}, {"deu", "de"},
    {"gla", "gd"}, {"gle", "ga"}, {"glg", "gl"}, {"glv", "gv"}, {"gre", "el"}, {"ell", "el"},
    {"grn", "gn"}, {"guj", "gu"}, {"hat", "ht"}, {"hau", "ha"}, {"heb", "he"}, {"her", "hz"},
    {"hin", "hi"}, {"hmo", "ho"}, {"hrv", "hr"}, {"hun", "hu"}, {"ibo", "ig"}, {"ice", "is"},
    {"isl", "is"}, {"ido", "io"}, {"iii", "ii"}, {"iku", "iu"}, {"ile", "ie"}, {"ina", "ia"},
    {"ind", "id"}, {"ipk", "ik"}, {"ita", "it"}, {"jav", "jv"}, {"jpn", "ja"}, {"kal", "kl"},
    {"kan", "kn"}, {"kas", "ks"}, {"kau", "kr"}, {"kaz", "kk"}, {"khm", "km"}, {"kik", "ki"},
    {"kin", "rw"}, {"kir", "ky"}, {"kom", "kv"}, {"kon", "kg"}, {"kor", "ko"}, {"kua", "kj"},
    {"kur", "ku"}, {"lao", "lo"}, {"lat", "la"}, {"lav", "lv"}, {"lim", "li"}, {"lin", "ln"},
    {"lit", "lt"}, {"ltz", "lb"}, {"lub", "lu"}, {"lug", "lg"}, {"mac", "mk"}, {"mkd", "mk"},
    {"mah", "mh"}, {"mal", "ml"}, {"mao", "mi"}, {"mri", "mi"}, {"mar", "mr"}, {"may", "ms"},
    {"msa", "ms"}, {"mlg", "mg"}, {"mlt", "mt"}, {"mon", "mn"}, {"nau", "na"}, {"nav", "nv"},
    {"nbl", "nr"}, {"nde", "nd"}, {"ndo", "ng"}, {"nep", "ne"}, {"nno", "nn"}, {"nob", "nb"},
    {"nor", "no"}, {"nya", "ny"}, {"oci", "oc"}, {"oji", "oj"}, {"ori", "or"}, {"orm", "om"},
    {"oss", "os"}, {"pan", "pa"}, {"per", "fa"}, {"fas", "fa"}, {"pli", "pi"}, {"pol", "pl"},
    {"por", "pt"}, {"pus", "ps"}, {"que", "qu"}, {"roh", "rm"}, {"rum", "ro"}, {"ron", "ro"},
    {"run", "rn"}, {"rus", "ru"}, {"sag", "sg"}, {"san", "sa"}, {"sin", "si"}, {"slo", "sk"},
    {"slk", "sk"}, {"slv", "sl"}, {"sme", "se"}, {"smo", "sm"}, {"sna", "sn"}, {"snd", "sd"},
    {"som", "so"}, {"sot", "st"}, {"spa", "es"}, {"srd", "sc"}, {"srp", "sr"}, {"ssw", "ss"},
    {"sun", "su"}, {"swa", "sw"}, {"swe", "sv"}, {"tah", "ty"}, {"tam", "ta"}, {"tat", "tt"},
    {"tel", "te"}, {"tgk", "tg"}, {"tgl", "tl"}, {"tha", "th"}, {"tib", "bo"}, {"bod", "bo"},
    {"tir", "ti"}, {"ton", "to"}, {"tsn", "tn"}, {"tso", "ts"}, {"tuk", "tk"}, {"tur", "tr"},
    {"twi", "tw"}, {"uig", "ug"}, {"ukr", "uk"}, {"urd", "ur"}, {"uzb", "uz"}, {"ven", "ve"},
    {"vie", "vi"}, {"vol", "vo"}, {"wel", "cy"}, {"cym", "cy"}, {"wln", "wa"}, {"wol", "wo"},
    {"xho", "xh"}, {"yid", "yi"}, {"yor", "yo"}, {"zha", "za"}, {"zul", "zu"},
    // Codes kept as they are (no two-letter code), and Mandarin as Chinese.
    {"fil", "fil"}, {"yue", "yue"}, {"cmn", "zh"},
}};

// Looked up by base code when no regional name fits. Each row is tag, French name, English name; a
// language without a row is shown by its tag, as "uk" is. The count in the type must follow the
// rows: more rows than that do not compile, and fewer leave empty entries at the end, which would
// be indexed under an empty tag.
constexpr std::array<Names, 26> kLanguageNames{{
    {"fr", "Français", "French"},
    {"en", "Anglais", "English"},
    {"de", "Allemand", "German"},
    {"es", "Espagnol", "Spanish"},
    {"it", "Italien", "Italian"},
    {"ja", "Japonais", "Japanese"},
    {"ko", "Coréen", "Korean"},
    {"zh", "Chinois", "Chinese"},
    {"pt", "Portugais", "Portuguese"},
    {"ru", "Russe", "Russian"},
    {"nl", "Néerlandais", "Dutch"},
    {"sv", "Suédois", "Swedish"},
    {"da", "Danois", "Danish"},
    {"no", "Norvégien", "Norwegian"},
    {"fi", "Finnois", "Finnish"},
    {"pl", "Polonais", "Polish"},
    {"ar", "Arabe", "Arabic"},
    {"hi", "Hindi", "Hindi"},
    {"tr", "Turc", "Turkish"},
    {"he", "Hébreu", "Hebrew"},
    {"el", "Grec", "Greek"},
    {"cs", "Tchèque", "Czech"},
    {"hu", "Hongrois", "Hungarian"},
    {"th", "Thaï", "Thai"},
    {"und", "Indéterminé", "Undetermined"},
    {"zxx", "Sans paroles", "No dialogue"},
}};

// Tags here carry the region as normalize() writes it, two letters in upper case and others such
// as "419" as they are, because the lookup is exact. A region without a row, such as "en-GB", is
// shown under the plain language name.
constexpr std::array<Names, 9> kRegionalNames{{
    {"fr-CA", "Français (VFQ)", "French (Canada)"},
    {"fr-FR", "Français (VFF)", "French (France)"},
    {"pt-BR", "Portugais (Brésil)", "Portuguese (Brazil)"},
    {"pt-PT", "Portugais (Portugal)", "Portuguese (Portugal)"},
    {"es-419", "Espagnol (Amérique latine)", "Spanish (Latin America)"},
    {"es-ES", "Espagnol (Espagne)", "Spanish (Spain)"},
    {"zh-HK", "Cantonais", "Cantonese"},
    {"zh-TW", "Chinois traditionnel", "Chinese (Traditional)"},
    {"zh-CN", "Chinois simplifié", "Chinese (Simplified)"},
}};

// Words are lower case and may be stems: "queb" finds "quebec" without its accent, "canad" both
// "canada" and "canadien".
constexpr std::array kFrCA{"vfq"sv, "québ"sv, "queb"sv, "canad"sv, "fr-ca"sv};
// The word "français" contains none of these, so a title that says just that names no region.
constexpr std::array kFrFR{"vff"sv, "vfi"sv, "france"sv, "fr-fr"sv, "truefrench"sv};
constexpr std::array kPtBR{"brazil"sv, "brésil"sv, "brasil"sv, "pt-br"sv};
// The word "portuguese" does not contain "portugal", so alone it leaves the region open.
constexpr std::array kPtPT{"portugal"sv, "pt-pt"sv, "europe"sv};
constexpr std::array kZhHK{"cantonese"sv, "cantonais"sv, "hong kong"sv};
// The stem "trad" also finds the French "traditionnel", as "simp" below finds "simplifié".
constexpr std::array kZhTW{"traditional"sv, "taiwan"sv, "trad"sv};
constexpr std::array kZhCN{"simplified"sv, "mandarin"sv, "simp"sv};
constexpr std::array kEnGB{"en-gb"sv, "british"sv};
// Mexican titles count as Latin America: "mexic" finds "mexican" and gives "es-419".
constexpr std::array kEs419{"latin"sv, "latino"sv, "419"sv, "mexic"sv};
// Neither "spanish" nor "español" contains one of these words, so they give no region.
constexpr std::array kEsES{"spain"sv, "españa"sv, "castellano"sv, "castilian"sv, "es-es"sv};

// The first matching row wins, so order decides when a title fits several: "Cantonese
// (Traditional)" gives "HK" because that row stands before "TW". Rows count only for their own
// base, which keeps "trad" from touching a French track.
const std::array<RegionWords, 10> kTitleRegions{{
    {"fr", kFrCA, "CA"},
    {"fr", kFrFR, "FR"},
    {"pt", kPtBR, "BR"},
    {"pt", kPtPT, "PT"},
    {"zh", kZhHK, "HK"},
    {"zh", kZhTW, "TW"},
    {"zh", kZhCN, "CN"},
    {"en", kEnGB, "GB"},
    {"es", kEs419, "419"},
    {"es", kEsES, "ES"},
}};

}  // namespace

std::span<const Alias> threeLetterCodes() { return kThreeLetter; }
std::span<const Names> languageNames() { return kLanguageNames; }
std::span<const Names> regionalNames() { return kRegionalNames; }
std::span<const RegionWords> titleRegions() { return kTitleRegions; }

}  // namespace brindel::lang
