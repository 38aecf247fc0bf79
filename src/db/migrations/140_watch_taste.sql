-- watch_taste: a watch rule may follow the taste of profiles (taste '' none, "all" or
-- "profiles", the listed user ids); a match it brings names for whom it came in, the title
-- watched it is alike to and how much.
ALTER TABLE watch_rules ADD COLUMN taste TEXT NOT NULL DEFAULT '';
ALTER TABLE watch_rules ADD COLUMN profiles TEXT NOT NULL DEFAULT '[]';
ALTER TABLE watch_matches ADD COLUMN user_id INTEGER REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE watch_matches ADD COLUMN seed_id INTEGER REFERENCES works(id) ON DELETE SET NULL;
ALTER TABLE watch_matches ADD COLUMN likeness REAL NOT NULL DEFAULT 0;
CREATE INDEX watch_matches_seed ON watch_matches(seed_id) WHERE seed_id IS NOT NULL;
