// The settling of grabs and of what is wanted once its files arrive. For now: a wanted film
// that has a copy that plays, from any source, stops being wanted.
//
// Threads: any; takes no lock (each write is one statement on the database's single writer).
#pragma once

#include <cstdint>
#include <vector>

namespace brindel::server {

class App;

// Of the titles, every film still wanted whose cuts hold a copy in a slot: no longer wanted,
// its search rows deleted, logged. Each write is best effort.
void filmsArrived(App& app, const std::vector<int64_t>& titles);

// Fills the library's HookSeams::filmsArrived.
void installSettle(App& app);

}  // namespace brindel::server
