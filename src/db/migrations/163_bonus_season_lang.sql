-- bonus_season_lang: a bonus (opening or ending credits cut apart) of one season and one
-- language; NULL: every one.
ALTER TABLE works ADD COLUMN bonus_season INTEGER;
ALTER TABLE works ADD COLUMN bonus_lang TEXT;
