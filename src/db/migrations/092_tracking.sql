-- tracking: quality profiles, the titles' tracking marks, the indexers, the grabs, the release
-- blocklist and the search schedule.
CREATE TABLE quality_profiles (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  spec TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
ALTER TABLE works ADD COLUMN quality_locked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE works ADD COLUMN quality_profile INTEGER REFERENCES quality_profiles(id) ON DELETE SET NULL;
ALTER TABLE works ADD COLUMN followed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE works ADD COLUMN wanted INTEGER NOT NULL DEFAULT 0;
CREATE INDEX works_tracked ON works(kind) WHERE followed = 1 OR wanted = 1;
-- A deleted profile finds the titles that name it.
CREATE INDEX works_quality_profile ON works(quality_profile) WHERE quality_profile IS NOT NULL;
-- Episodes, seasons and series whose missing episodes are not looked for.
CREATE TABLE wanted_ignored (
  work_id INTEGER PRIMARY KEY REFERENCES works(id) ON DELETE CASCADE
);
-- The indexers; caps, error and checked_at belong to the check, rss_at and rss_error to the
-- reading of the latest releases.
CREATE TABLE indexers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  api_key TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  caps TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  checked_at INTEGER,
  rss_at INTEGER,
  rss_error TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE grabs (
  id INTEGER PRIMARY KEY,
  torrent_id TEXT REFERENCES torrents(id) ON DELETE SET NULL,
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  season INTEGER,
  episodes TEXT NOT NULL DEFAULT '[]',
  reason TEXT NOT NULL,
  title TEXT NOT NULL,
  indexer_id INTEGER REFERENCES indexers(id) ON DELETE SET NULL,
  guid TEXT NOT NULL DEFAULT '',
  infohash TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  quality TEXT NOT NULL DEFAULT '{}',
  auto INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'downloading',
  detail TEXT,
  added_at INTEGER NOT NULL,
  done_at INTEGER
);
CREATE INDEX grabs_work ON grabs(work_id);
CREATE INDEX grabs_torrent ON grabs(torrent_id);
CREATE INDEX grabs_indexer ON grabs(indexer_id) WHERE indexer_id IS NOT NULL;
-- Releases not to be taken again, under their guid and their info hash.
CREATE TABLE release_blocklist (
  key TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
-- One row per searched target: a film (-1, -1), a season (s, -1) or an episode (s, e).
CREATE TABLE tracking_searches (
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  season INTEGER NOT NULL DEFAULT -1,
  episode INTEGER NOT NULL DEFAULT -1,
  tries INTEGER NOT NULL DEFAULT 0,
  last_at INTEGER NOT NULL,
  next_at INTEGER NOT NULL,
  PRIMARY KEY (work_id, season, episode)
);
