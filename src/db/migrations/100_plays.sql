-- plays: one row per playback, written in batches from the players' reports: who played
-- what, on which device and browser, from where, when, how long, how often it stalled and how
-- many bytes it was sent. Only the cascades delete rows.
CREATE TABLE plays (
  session INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  agent TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  local INTEGER NOT NULL DEFAULT 0,
  started INTEGER NOT NULL,
  last INTEGER NOT NULL,
  watched REAL NOT NULL DEFAULT 0,
  cuts INTEGER NOT NULL DEFAULT 0,
  cut_s REAL NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX plays_started ON plays(started);
