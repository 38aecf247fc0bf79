-- genres: TMDB's genres of films and series, by their TMDB id. Retired with the collections by
-- kind (111 drops the table): rules name genre ids of their own.
CREATE TABLE genres (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
