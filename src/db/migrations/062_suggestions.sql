-- suggestions: a title pushed forward in the suggestions (boost 1) until boost_until (Unix
-- seconds; unset: for good).
ALTER TABLE works ADD COLUMN boost INTEGER NOT NULL DEFAULT 0;
ALTER TABLE works ADD COLUMN boost_until INTEGER;
