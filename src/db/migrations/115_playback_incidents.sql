-- playback_incidents: the playbacks that could not start or stopped on an error, kept 90
-- days for the administrator. The rows of the older table unplayable move into it, when a
-- database still has that table: this schema never made it, so there is nothing to move.
CREATE TABLE playback_incidents (
  id INTEGER PRIMARY KEY,
  media_id INTEGER REFERENCES media(id) ON DELETE CASCADE,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  device TEXT NOT NULL DEFAULT '',
  cause TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX playback_incidents_at ON playback_incidents(at);
CREATE INDEX playback_incidents_media ON playback_incidents(media_id, cause);
