-- grab_hints: the title a file is given to while it sits on no episode: the series a grab was
-- for (or a series chosen by hand for many files at once), until identification places it.
ALTER TABLE media ADD COLUMN series_hint INTEGER REFERENCES works(id) ON DELETE SET NULL;
