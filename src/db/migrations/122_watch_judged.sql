-- watch_judged: the watch rules, the titles they found, and the caches of the feeds' names
-- and of the titles judged lately.
CREATE TABLE watch_rules (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'movie',
  genres TEXT NOT NULL DEFAULT '[]',
  people TEXT NOT NULL DEFAULT '[]',
  min_rating REAL NOT NULL DEFAULT 0,
  min_votes INTEGER NOT NULL DEFAULT 0,
  year_from INTEGER NOT NULL DEFAULT 0,
  year_to INTEGER NOT NULL DEFAULT 0,
  langs TEXT NOT NULL DEFAULT '[]',
  mode TEXT NOT NULL DEFAULT 'propose',
  cap INTEGER NOT NULL DEFAULT 5,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);

CREATE TABLE watch_matches (
  rule_id INTEGER NOT NULL REFERENCES watch_rules(id) ON DELETE CASCADE,
  kind TEXT NOT NULL DEFAULT 'movie',
  tmdb_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  year INTEGER NOT NULL DEFAULT 0,
  poster TEXT NOT NULL DEFAULT '',
  rating REAL NOT NULL DEFAULT 0,
  votes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'proposed',
  via TEXT NOT NULL DEFAULT 'feed',
  release TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL,
  wanted_at INTEGER,
  by_rule INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (rule_id, kind, tmdb_id)
);
CREATE INDEX watch_matches_state ON watch_matches(state, at);
CREATE TRIGGER watch_matches_state_ins BEFORE INSERT ON watch_matches
  WHEN NEW.state NOT IN ('proposed', 'wanted', 'ignored', 'waiting')
BEGIN
  SELECT RAISE(ABORT, 'watch_matches: no such state');
END;
CREATE TRIGGER watch_matches_state_upd BEFORE UPDATE OF state ON watch_matches
  WHEN NEW.state NOT IN ('proposed', 'wanted', 'ignored', 'waiting')
BEGIN
  SELECT RAISE(ABORT, 'watch_matches: no such state');
END;

CREATE TABLE watch_names (
  key TEXT PRIMARY KEY,
  tmdb_id INTEGER NOT NULL,
  at INTEGER NOT NULL
);

CREATE TABLE watch_judged (
  kind TEXT NOT NULL,
  tmdb_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (kind, tmdb_id)
);
