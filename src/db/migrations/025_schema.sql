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
