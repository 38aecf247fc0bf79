-- watch: each viewer's latest position in each episode (a film's single episode included),
-- the episodes and titles it finished, and the time it spent watching per local day and
-- per file.
CREATE TABLE progress (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  episode_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  media_id INTEGER REFERENCES media(id) ON DELETE SET NULL,
  position REAL NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, episode_id)
);
CREATE INDEX progress_recent ON progress(user_id, updated_at);

CREATE TABLE watched (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  PRIMARY KEY (user_id, work_id)
);
CREATE INDEX watched_work ON watched(work_id);

CREATE TABLE watch_days (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  seconds REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, day)
);

CREATE TABLE watch_media (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  seconds REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, media_id)
);
CREATE INDEX watch_media_media ON watch_media(media_id);

-- A viewer's favourite titles and when each was added.
CREATE TABLE favorites (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  PRIMARY KEY (user_id, work_id)
);
CREATE INDEX favorites_recent ON favorites(user_id, at);
CREATE INDEX favorites_work ON favorites(work_id);
