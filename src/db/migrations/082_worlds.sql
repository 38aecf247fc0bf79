-- worlds: a title removed by hand is never held, whatever the rules say; a collection may be
-- a world (a library of its own that a profile enters), with its style and, apart, the titles
-- it keeps to itself; a session is inside one world at most, and leaves it when the
-- collection goes.
ALTER TABLE group_items ADD COLUMN removed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE groups ADD COLUMN world INTEGER NOT NULL DEFAULT 0;
ALTER TABLE groups ADD COLUMN world_style TEXT NOT NULL DEFAULT '';
ALTER TABLE groups ADD COLUMN apart INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN world INTEGER REFERENCES groups(id) ON DELETE SET NULL;
CREATE INDEX sessions_world ON sessions(world) WHERE world IS NOT NULL;
