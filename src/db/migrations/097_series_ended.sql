-- series_ended: 1 once TMDB says a series has ended.
ALTER TABLE works ADD COLUMN ended INTEGER NOT NULL DEFAULT 0;
