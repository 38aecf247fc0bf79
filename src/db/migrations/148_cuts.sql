-- cuts: a title's cuts in order, at most one of TMDB's; bonuses of one cut or one episode.
CREATE INDEX cuts_title ON cuts(title_id);
CREATE UNIQUE INDEX cuts_tmdb ON cuts(title_id) WHERE origin = 'tmdb';
ALTER TABLE works ADD COLUMN bonus_cut INTEGER REFERENCES cuts(id) ON DELETE SET NULL;
ALTER TABLE works ADD COLUMN bonus_episode INTEGER REFERENCES works(id) ON DELETE SET NULL;
CREATE INDEX works_bonus_cut ON works(bonus_cut) WHERE bonus_cut IS NOT NULL;
CREATE INDEX works_bonus_episode ON works(bonus_episode) WHERE bonus_episode IS NOT NULL;
-- Episode titles belong to the episode works of the series' TMDB cut; a title whose episode
-- the cut does not have goes with the old table.
ALTER TABLE tmdb_titles RENAME TO tmdb_titles_old;
CREATE TABLE tmdb_titles (
  episode_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  lang TEXT NOT NULL,
  title TEXT NOT NULL,
  PRIMARY KEY (episode_id, lang)
);
INSERT OR IGNORE INTO tmdb_titles(episode_id, lang, title)
  SELECT e.id, o.lang, o.title FROM tmdb_titles_old o
  JOIN cuts c ON c.title_id = o.series_id AND c.origin = 'tmdb'
  JOIN works e ON e.cut_id = c.id AND e.kind = 'episode' AND e.season = o.season AND e.episode = o.episode;
DROP TABLE tmdb_titles_old;
-- then: VACUUM
