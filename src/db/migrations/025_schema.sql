-- The base schema. Each table joins here with the code that owns it.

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

-- Everyone who uses the server: an account, or (with a parent) one of an account's profiles.
-- A profile shares its account's allowances; suspension has its own column.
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
  pin_hash TEXT,
  max_profiles INTEGER,
  photo TEXT,
  kids INTEGER NOT NULL DEFAULT 0,
  screen_time TEXT,
  tz_seen TEXT,
  suspended INTEGER NOT NULL DEFAULT 0,
  next_auto INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX users_parent ON users(parent_id) WHERE parent_id IS NOT NULL;

-- One row per sign-in. The token column holds the SHA-256 of the token the client keeps,
-- never the token itself. device_id and world take their references to devices and groups
-- when those tables join the schema.
CREATE TABLE sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id INTEGER,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  profile_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  junior INTEGER NOT NULL DEFAULT 0,
  world INTEGER
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_device ON sessions(device_id) WHERE device_id IS NOT NULL;
CREATE INDEX sessions_profile ON sessions(profile_id) WHERE profile_id IS NOT NULL;
CREATE INDEX sessions_world ON sessions(world) WHERE world IS NOT NULL;

-- Every sign-in and visit of an account, kept for a year.
CREATE TABLE logins (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  how TEXT NOT NULL DEFAULT ''
);
CREATE INDEX logins_user ON logins(user_id, at);
