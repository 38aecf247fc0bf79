-- The base schema; each later file changes it.

-- One JSON value per key: records, lists, numbers and strings, written compact.
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- Every piece of background work: one row per job, claimed lane by lane by the job runner.
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  ref INTEGER NOT NULL DEFAULT 0,
  arg TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 100,
  state TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  progress REAL NOT NULL DEFAULT 0,
  stage TEXT NOT NULL DEFAULT '',
  error TEXT,
  worker TEXT,
  not_before INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  duration REAL NOT NULL DEFAULT 0
);
CREATE INDEX jobs_pick ON jobs(state, kind, priority, id);
CREATE INDEX jobs_ref ON jobs(kind, ref);

-- The chunks of the encode passes: one row per stretch of a pass's video that a machine
-- ("local" for this one, a remote worker's id otherwise) claims, encodes and gives back. No
-- foreign keys: the job system removes the rows of jobs that end or go.
CREATE TABLE chunks (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  media_id INTEGER NOT NULL,
  pass INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  start REAL NOT NULL,
  "end" REAL NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  worker TEXT,
  signature TEXT NOT NULL,
  spec TEXT NOT NULL,
  dir TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  progress REAL NOT NULL DEFAULT 0,
  speed REAL NOT NULL DEFAULT 0,
  error TEXT,
  heartbeat INTEGER,
  created_at INTEGER NOT NULL,
  moved_at INTEGER,
  UNIQUE (job_id, idx)
);
CREATE INDEX chunks_state ON chunks(state, job_id, idx);
CREATE TRIGGER chunks_state_ins BEFORE INSERT ON chunks
WHEN NEW.state NOT IN ('queued', 'running', 'done', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'chunks.state: queued, running, done or failed');
END;
CREATE TRIGGER chunks_state_upd BEFORE UPDATE OF state ON chunks
WHEN NEW.state NOT IN ('queued', 'running', 'done', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'chunks.state: queued, running, done or failed');
END;

-- The remote encode workers the administrator registered. Only the SHA-256 of a worker's bearer
-- token is kept; caps, host, version and reported_slots come from its last hello. The stored
-- state is the administrator's choice alone (idle or draining): busy, offline and paused follow
-- from its chunks and the age of last_seen.
CREATE TABLE workers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  token TEXT NOT NULL UNIQUE,
  caps TEXT,
  state TEXT NOT NULL DEFAULT 'idle',
  version TEXT,
  last_seen INTEGER,
  created_at INTEGER NOT NULL,
  host TEXT,
  slots INTEGER,
  reported_slots INTEGER
);

-- Everyone who uses the server: an account, or (with a parent) one of an account's profiles.
-- A profile shares its account's allowances.
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL CHECK (role IN ('admin', 'user')),
  pass_hash TEXT,
  birthdate TEXT,
  audio_langs TEXT NOT NULL DEFAULT '[]',
  sub_langs TEXT NOT NULL DEFAULT '[]',
  sub_mode TEXT NOT NULL DEFAULT 'forced',
  ui_lang TEXT NOT NULL DEFAULT 'en',
  created_at INTEGER NOT NULL,
  limits TEXT NOT NULL DEFAULT '{}',
  parent_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  color TEXT,
  max_profiles INTEGER
);

-- One row per sign-in. The token column holds the SHA-256 of the token the client keeps,
-- never the token itself. device_id takes its reference to devices when that table joins the
-- schema.
CREATE TABLE sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id INTEGER,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  profile_id INTEGER REFERENCES users(id) ON DELETE SET NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_device ON sessions(device_id) WHERE device_id IS NOT NULL;
CREATE INDEX sessions_profile ON sessions(profile_id) WHERE profile_id IS NOT NULL;

-- Invitations and sign-in links. The token column holds the SHA-256 of the link's secret,
-- never the secret itself; a row with user_id is a sign-in link of that existing account.
CREATE TABLE invitations (
  token TEXT PRIMARY KEY,
  role TEXT NOT NULL DEFAULT 'user',
  name TEXT NOT NULL DEFAULT '',
  birthdate TEXT,
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  user_id INTEGER REFERENCES users(id) ON DELETE CASCADE
);

-- The passkeys of an account: one registered credential per row, its record as JSON.
CREATE TABLE passkeys (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  data TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);

-- The title model: one row per title ('movie', 'series' or 'bonus') and per season and
-- episode of a title's cut. A film's or a bonus's cut has one episode row (no season,
-- episode 1) whose parent is the title; a series' episodes have their season row as parent.
CREATE TABLE works (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('movie', 'series', 'bonus', 'season', 'episode')),
  parent_id INTEGER REFERENCES works(id) ON DELETE CASCADE,
  season INTEGER,
  episode INTEGER,
  tmdb_id INTEGER,
  imdb_id TEXT,
  original_title TEXT NOT NULL DEFAULT '',
  original_lang TEXT NOT NULL DEFAULT '',
  year INTEGER,
  air_date TEXT,
  runtime INTEGER,
  meta_source TEXT NOT NULL DEFAULT '',
  eff_age INTEGER,
  age_any INTEGER,
  details_at INTEGER,
  ep_order TEXT NOT NULL DEFAULT '',
  bonus_kind TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  studios TEXT NOT NULL DEFAULT '[]',
  collection_id INTEGER,
  collection_name TEXT,
  tmdb_by_hand INTEGER NOT NULL DEFAULT 0,
  sort_key BLOB
);
-- sort_key: the original title's sort key (the order of the UNICODE collation as plain bytes,
-- db::SortKey), kept by these triggers, so that browsing sorts thousands of titles without
-- collating at query time.
CREATE TRIGGER works_sort_key_made AFTER INSERT ON works BEGIN
  UPDATE works SET sort_key = sortkey(NEW.original_title) WHERE id = NEW.id;
END;
CREATE TRIGGER works_sort_key_changed AFTER UPDATE OF original_title ON works BEGIN
  UPDATE works SET sort_key = sortkey(NEW.original_title) WHERE id = NEW.id;
END;

-- The library's source folders: watched ones (whose files stay where they are) and inboxes
-- (whose files go once encoded). keep_original is left from the first schema; nothing uses it.
CREATE TABLE sources (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  mode TEXT NOT NULL CHECK (mode IN ('watch', 'inbox')),
  keep_original INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_scan INTEGER,
  created_at INTEGER NOT NULL
);

-- One row per distinct content of a source file, keyed by its fingerprint.
CREATE TABLE source_files (
  fp TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  full_hash TEXT,
  first_seen INTEGER NOT NULL,
  moviehash TEXT
);

-- One row per file currently known in a source; the same content may lie at several paths.
CREATE TABLE source_paths (
  source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  fp TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  seen_at INTEGER NOT NULL,
  PRIMARY KEY (source_id, path)
);
CREATE INDEX source_paths_fp ON source_paths(fp);

-- One row per distinct source content, keyed by its fingerprint. source_id and rel_path
-- name the place it was first seen (source_id is NULL for a media adopted from a store).
CREATE TABLE media (
  id INTEGER PRIMARY KEY,
  fp TEXT NOT NULL UNIQUE REFERENCES source_files(fp),
  source_id INTEGER,
  rel_path TEXT NOT NULL DEFAULT '',
  kind_guess TEXT NOT NULL DEFAULT '',
  parsed TEXT,
  duration REAL NOT NULL DEFAULT 0,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  dynamic TEXT NOT NULL DEFAULT '',
  chapters TEXT,
  analysis TEXT,
  passes_done INTEGER NOT NULL DEFAULT 0,
  passes_total INTEGER NOT NULL DEFAULT 0,
  norm_error TEXT,
  ident_state TEXT NOT NULL DEFAULT 'pending',
  ident_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

-- The media prepared to be played as they are.
CREATE TABLE media_direct (
  media_id INTEGER PRIMARY KEY REFERENCES media(id) ON DELETE CASCADE
);

-- The storage folders that hold the renditions, in order of preference.
CREATE TABLE stores (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  position INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  retiring INTEGER NOT NULL DEFAULT 0,
  max_size INTEGER NOT NULL DEFAULT 0,
  retire_error TEXT
);

-- Subtitle files that belong to a source content without being inside it. release: the release
-- an OpenSubtitles file was made for, or the model that made a file; matched: how a download
-- was found ("hash" for this very file, "id" for the title).
CREATE TABLE external_subs (
  id INTEGER PRIMARY KEY,
  fp TEXT NOT NULL,
  origin TEXT NOT NULL DEFAULT 'file',
  path TEXT NOT NULL,
  lang TEXT NOT NULL DEFAULT '',
  forced INTEGER NOT NULL DEFAULT 0,
  sdh INTEGER NOT NULL DEFAULT 0,
  ext_id TEXT,
  added_at INTEGER NOT NULL,
  release TEXT,
  matched TEXT,
  UNIQUE (fp, path)
);

-- One stored file of a media (a rendition, a track, a seek-thumbnail pack), its path relative
-- to its store's root with "/" as separator, info the JSON of what it holds.
CREATE TABLE stems (
  id INTEGER PRIMARY KEY,
  media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  pass INTEGER NOT NULL,
  store_id INTEGER NOT NULL REFERENCES stores(id),
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  codec TEXT NOT NULL DEFAULT '',
  lang TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  channels INTEGER NOT NULL DEFAULT 0,
  dynamic TEXT NOT NULL DEFAULT '',
  profile TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  origin TEXT NOT NULL DEFAULT 'source',
  ext_sub INTEGER REFERENCES external_subs(id) ON DELETE SET NULL,
  info TEXT,
  bw_peak INTEGER NOT NULL DEFAULT 0,
  bw_avg INTEGER NOT NULL DEFAULT 0,
  vmaf REAL,
  vmaf_display REAL
);
CREATE INDEX stems_media ON stems(media_id);
CREATE INDEX stems_store ON stems(store_id, size);
CREATE INDEX stems_vmaf ON stems(vmaf, media_id) WHERE vmaf IS NOT NULL;
CREATE INDEX stems_unmeasured ON stems(media_id) WHERE kind = 'video' AND vmaf IS NULL;
CREATE INDEX stems_ext_sub ON stems(ext_sub) WHERE ext_sub IS NOT NULL;

-- A title's tellings: the film as released and a director's cut, a series as TMDB numbers
-- it and a regrouping of the administrator's own. Each has its seasons and episodes.
CREATE TABLE cuts (
  id INTEGER PRIMARY KEY,
  title_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  origin TEXT NOT NULL CHECK (origin IN ('tmdb', 'own')),
  main INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  overrides TEXT,
  min_age INTEGER,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);

-- The masterings of one cut (a restoration, another transfer).
CREATE TABLE versions (
  id INTEGER PRIMARY KEY,
  cut_id INTEGER NOT NULL REFERENCES cuts(id) ON DELETE CASCADE,
  overrides TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);

-- One episode of a cut in one version of that cut; copy names the copy that plays by its
-- first file.
CREATE TABLE slots (
  id INTEGER PRIMARY KEY,
  version_id INTEGER NOT NULL REFERENCES versions(id) ON DELETE CASCADE,
  episode_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  copy INTEGER REFERENCES media(id) ON DELETE SET NULL,
  UNIQUE (version_id, episode_id)
);

-- A file's place in a slot: the copy it belongs to (named by the copy's first file), its
-- rank in that copy from 1, and its span in the file in seconds (NULL: start, end).
CREATE TABLE placements (
  media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  slot_id INTEGER NOT NULL REFERENCES slots(id) ON DELETE CASCADE,
  copy INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  part INTEGER NOT NULL DEFAULT 1,
  from_s REAL,
  to_s REAL,
  PRIMARY KEY (media_id, slot_id, part)
);

-- A title's texts by language: a base language code, or for French and English texts of
-- another region the code and the region (fr-CA). Texts changed by the administrator are
-- marked and never overwritten by an import. sort_key is the title's sort key, as in works.
CREATE TABLE localized (
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  lang TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  overview TEXT NOT NULL DEFAULT '',
  tagline TEXT NOT NULL DEFAULT '',
  title_by_hand INTEGER NOT NULL DEFAULT 0,
  overview_by_hand INTEGER NOT NULL DEFAULT 0,
  tagline_by_hand INTEGER NOT NULL DEFAULT 0,
  sort_key BLOB,
  PRIMARY KEY (work_id, lang)
);
CREATE TRIGGER localized_sort_key_made AFTER INSERT ON localized BEGIN
  UPDATE localized SET sort_key = sortkey(NEW.title) WHERE work_id = NEW.work_id AND lang = NEW.lang;
END;
CREATE TRIGGER localized_sort_key_changed AFTER UPDATE OF title ON localized BEGIN
  UPDATE localized SET sort_key = sortkey(NEW.title) WHERE work_id = NEW.work_id AND lang = NEW.lang;
END;

-- Every picture the server shows: owner names what it belongs to ('work', 'cut', 'version',
-- 'group', 'person', 'credit', 'media'), state whether its sizes are made.
CREATE TABLE artwork (
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL,
  owner_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  lang TEXT,
  src TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  color TEXT,
  variants TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  pin_lang TEXT
);

-- The other titles TMDB knows a title by, for search and matching.
CREATE TABLE alt_titles (
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  PRIMARY KEY (work_id, title)
);

-- Cast and crew: one row per person TMDB names, and their credits on titles. audio_lang is
-- NULL for TMDB's credits and a language for the voices of a dubbing; image overrides the
-- person's photo on that title.
CREATE TABLE people (
  id INTEGER PRIMARY KEY,
  tmdb_id INTEGER UNIQUE,
  name TEXT NOT NULL,
  photo INTEGER REFERENCES artwork(id) ON DELETE SET NULL
);
CREATE TABLE credits (
  id INTEGER PRIMARY KEY,
  person_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  character TEXT NOT NULL DEFAULT '',
  audio_lang TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  image INTEGER REFERENCES artwork(id) ON DELETE SET NULL
);
CREATE INDEX credits_work ON credits(work_id);
CREATE INDEX credits_person ON credits(person_id);

-- The titles' search entries: the row id is the title's id; text holds its original title
-- and every other title it is known by, matched as Unicode words without diacritics.
CREATE VIRTUAL TABLE search USING fts5(work_id UNINDEXED, text, tokenize = 'unicode61 remove_diacritics 2');
CREATE TRIGGER works_search_del AFTER DELETE ON works
WHEN OLD.kind IN ('movie', 'series', 'bonus')
BEGIN
  DELETE FROM search WHERE rowid = OLD.id;
END;

-- Collections: titles gathered by hand (kind 'manual') or by rules (kind 'dynamic', rules the
-- conditions as JSON), shown inside a parent collection, pinned as rows of the home page, or
-- standing for one TMDB collection. group_items holds the titles (and, at first, the
-- sub-collections) a collection holds by hand, in their order.
CREATE TABLE groups (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'manual',
  rules TEXT,
  sort TEXT NOT NULL DEFAULT 'manual',
  parent_id INTEGER REFERENCES groups(id) ON DELETE SET NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  landing_pos INTEGER NOT NULL DEFAULT 0,
  tmdb_collection INTEGER UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE group_items (
  group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  item_type TEXT NOT NULL CHECK (item_type IN ('work', 'group')),
  item_id INTEGER NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, item_type, item_id)
);
