// Character classes of single code points, shared by the text helpers that mend or quote
// text for display.
#pragma once

namespace brindel::base {

// Printable in the Unicode sense: letters, marks, numbers, punctuation, symbols and the
// ASCII space; not controls, formats, private use, surrogates, unassigned code points or
// other separators.
bool isPrintRune(char32_t r);

}  // namespace brindel::base
