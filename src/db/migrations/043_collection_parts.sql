-- collection_parts: the films of each TMDB collection, per collection group.
CREATE TABLE tmdb_collection_parts (
  group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  tmdb_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  release_date TEXT,
  PRIMARY KEY (group_id, tmdb_id)
);
