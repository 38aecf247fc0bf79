-- series_links: a series linked to the series it continues. Given up at once (108): series are
-- tied to each other through their collections.
CREATE TABLE series_links (
  series_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  next_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  PRIMARY KEY (series_id, next_id)
);
