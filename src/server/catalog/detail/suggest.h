// The catalog's side of the personal suggestions: the cards of a plan, and the seams the
// suggestions fill in the catalog (the home page's rows and library, the title page's opening).
#pragma once

namespace brindel::server {

class App;

// Sets the home page's suggestRows and libraryOf, the title page's markOpened and the
// suggestions' cards (after installHome and installCollections).
void joinSuggestions(App& app);

}  // namespace brindel::server
