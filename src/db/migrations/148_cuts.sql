-- cuts: a title's cuts in order, at most one of TMDB's; bonuses of one cut or one episode.
CREATE INDEX cuts_title ON cuts(title_id);
CREATE UNIQUE INDEX cuts_tmdb ON cuts(title_id) WHERE origin = 'tmdb';
ALTER TABLE works ADD COLUMN bonus_cut INTEGER REFERENCES cuts(id) ON DELETE SET NULL;
ALTER TABLE works ADD COLUMN bonus_episode INTEGER REFERENCES works(id) ON DELETE SET NULL;
CREATE INDEX works_bonus_cut ON works(bonus_cut) WHERE bonus_cut IS NOT NULL;
CREATE INDEX works_bonus_episode ON works(bonus_episode) WHERE bonus_episode IS NOT NULL;
-- then: VACUUM
