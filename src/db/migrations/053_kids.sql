-- kids: 1 for a Kids profile.
ALTER TABLE users ADD COLUMN kids INTEGER NOT NULL DEFAULT 0;
