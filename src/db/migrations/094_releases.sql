-- releases: every release an indexer gave for a target of a title, judged.
CREATE TABLE releases (
  id INTEGER PRIMARY KEY,
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  season INTEGER NOT NULL DEFAULT -1,
  episode INTEGER NOT NULL DEFAULT -1,
  reason TEXT NOT NULL,
  indexer_id INTEGER REFERENCES indexers(id) ON DELETE CASCADE,
  via TEXT NOT NULL DEFAULT '',
  guid TEXT NOT NULL,
  infohash TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  link TEXT NOT NULL DEFAULT '',
  magnet TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  seeders INTEGER NOT NULL DEFAULT -1,
  published INTEGER NOT NULL DEFAULT 0,
  quality TEXT NOT NULL DEFAULT '{}',
  refused TEXT NOT NULL DEFAULT '[]',
  unsure INTEGER NOT NULL DEFAULT 0,
  better INTEGER NOT NULL DEFAULT 0,
  rank TEXT NOT NULL DEFAULT '[]',
  state TEXT NOT NULL DEFAULT 'found',
  grab_id INTEGER REFERENCES grabs(id) ON DELETE SET NULL,
  found_at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL,
  UNIQUE (work_id, season, episode, guid)
);
CREATE INDEX releases_state ON releases(state, seen_at);
CREATE INDEX releases_grab ON releases(grab_id) WHERE grab_id IS NOT NULL;
