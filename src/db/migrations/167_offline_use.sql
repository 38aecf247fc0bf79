-- offline_use: when each media's offline encodes were last used (kept on a device or
-- streamed); their keeping time counts from it.
CREATE TABLE IF NOT EXISTS offline_use (
  media_id INTEGER PRIMARY KEY REFERENCES media(id) ON DELETE CASCADE,
  used INTEGER NOT NULL
);
