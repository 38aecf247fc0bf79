-- track_levels: the measured loudness of each audio track of a media (its rank among the
-- source's audio streams, from 0): integrated LUFS (NULL for a silent track) and the step of
-- its momentary curve in tenths of a second. The curves themselves are derived files.
CREATE TABLE track_levels (
  media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  track INTEGER NOT NULL,
  integrated REAL,
  step INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (media_id, track)
);
