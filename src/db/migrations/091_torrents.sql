-- torrents: one row per download of the BitTorrent engine, from its id to the end of its
-- first run; later migrations add its counters, turns and state triggers.
CREATE TABLE torrents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  folder TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'metadata',
  error TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  magnet INTEGER NOT NULL DEFAULT 0,
  peers TEXT NOT NULL DEFAULT '',
  added_at INTEGER NOT NULL,
  done_at INTEGER
);
