// The indexers' install function, called by New.
#pragma once

namespace brindel::server {

class App;

// Makes the indexers' state: the pacing turns, the indexer client, the seams, the measures of
// copies; fills the seams of the quality ranking (installQuality), the copies' verdicts
// (installVerdicts), the replacement of upgraded copies (installReplace), the re-judging of
// an indexer's kept releases (installReleases).
void installIndexers(App& app);

}  // namespace brindel::server
