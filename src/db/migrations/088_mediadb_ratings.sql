-- mediadb_ratings: the service's rating of a title once measured (halves from 0.5 to 5), which
-- the administrator's own rating replaces for good; the retired kind imdb leaves with its rows.
ALTER TABLE works ADD COLUMN rating REAL;
ALTER TABLE works ADD COLUMN rating_by_hand INTEGER NOT NULL DEFAULT 0;
DELETE FROM jobs WHERE kind = 'imdb';
