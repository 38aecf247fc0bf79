-- impressions_heroes: what the suggestions offered each viewer: how often a title was shown
-- without being opened (a count halving every two weeks), when it was last shown and last the
-- hero, in how many visits it was the hero since it last became a hero candidate, and whether
-- its page was opened.
CREATE TABLE impressions (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  unopened REAL NOT NULL DEFAULT 0,
  shown_at INTEGER NOT NULL DEFAULT 0,
  hero_at INTEGER NOT NULL DEFAULT 0,
  heroes INTEGER NOT NULL DEFAULT 0,
  opened INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, work_id)
);
CREATE INDEX impressions_work ON impressions(work_id);
