-- age: a title's own age limit, from its ratings when imported, then as the administrator sets
-- it; NULL: not rated.
ALTER TABLE works ADD COLUMN age INTEGER;
