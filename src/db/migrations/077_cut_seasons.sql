-- cut_seasons: seasons and episodes belong to a cut; NULL for titles.
ALTER TABLE works ADD COLUMN cut_id INTEGER REFERENCES cuts(id) ON DELETE CASCADE;
CREATE INDEX works_cut ON works(cut_id, kind, season, episode);
