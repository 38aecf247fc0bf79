-- mediadb_ratings: the retired kind imdb leaves with its rows.
DELETE FROM jobs WHERE kind = 'imdb';
