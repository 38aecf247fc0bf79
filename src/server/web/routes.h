// The administrator's routes to the log journal: pages, download and settings (the route table calls them).
#pragma once

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

void apiJournal(App& app, http::Mux& mux);

}  // namespace brindel::server
