-- acq_order: the numbering a series' releases are searched in ('' for TMDB's).
ALTER TABLE works ADD COLUMN acq_order TEXT NOT NULL DEFAULT '';
