-- read_indexes: the rows the busiest reads look for, so that they need not walk a whole table.
-- The playable works by kind (a browse list reads only those rows), and by kind and year (the
-- collections held by a range of years read the titles of those years).
CREATE INDEX works_playable_kind ON works(kind) WHERE playable = 1;
CREATE INDEX works_playable_kind_year ON works(kind, year) WHERE playable = 1;
-- A title found by its TMDB id (the watch rules ask whether each title they see is in the
-- library, and their lists join every match to its work).
CREATE INDEX works_tmdb ON works(tmdb_id, kind) WHERE tmdb_id IS NOT NULL;
-- The files whose identification is still to come, counted each minute while an import from
-- Jellyfin waits for the library (and by its status card) without reading every media row.
CREATE INDEX media_ident_pending ON media(id) WHERE ident_state = 'pending';
