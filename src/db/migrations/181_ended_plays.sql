-- ended_plays: the ids of playbacks that ended, refused until their tokens expire, so that
-- a restart never revives them.
CREATE TABLE ended_plays (
  id INTEGER PRIMARY KEY,
  until INTEGER NOT NULL
);
