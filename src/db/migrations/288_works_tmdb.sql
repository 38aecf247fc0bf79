-- works_tmdb: a title is found by its TMDB id (the watch rules ask whether each title they
-- see is in the library, and their lists join every match to its work).
CREATE INDEX works_tmdb ON works(tmdb_id, kind) WHERE tmdb_id IS NOT NULL;
