-- layouts: other numberings of a cut's episodes (TMDB's episode groups, the administrator's
-- own), one entry per episode: its part (the season in this layout) and its rank there.
CREATE TABLE layouts (
  id INTEGER PRIMARY KEY,
  cut_id INTEGER NOT NULL REFERENCES cuts(id) ON DELETE CASCADE,
  origin TEXT NOT NULL DEFAULT 'tmdb' CHECK (origin IN ('tmdb', 'own')),
  ext_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  type INTEGER NOT NULL DEFAULT 0,
  parts TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX layouts_cut ON layouts(cut_id);
CREATE UNIQUE INDEX layouts_ext ON layouts(cut_id, ext_id) WHERE ext_id != '';

CREATE TABLE layout_entries (
  layout_id INTEGER NOT NULL REFERENCES layouts(id) ON DELETE CASCADE,
  part INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  episode_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  PRIMARY KEY (layout_id, episode_id)
);
CREATE INDEX layout_entries_pos ON layout_entries(layout_id, part, pos);
CREATE INDEX layout_entries_episode ON layout_entries(episode_id);

-- The layout a cut's viewers see by default ('' lets the server choose, 'aired' the cut's
-- own numbering, else a layout id as text) and the layout ids offered besides it.
ALTER TABLE cuts ADD COLUMN layout TEXT NOT NULL DEFAULT '';
ALTER TABLE cuts ADD COLUMN layouts_offered TEXT NOT NULL DEFAULT '[]';

-- A viewer's choice of cut and layout for one title.
CREATE TABLE user_titles (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  cut_id INTEGER REFERENCES cuts(id) ON DELETE SET NULL,
  layout TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (user_id, title_id)
);
CREATE INDEX user_titles_title ON user_titles(title_id);
CREATE INDEX user_titles_cut ON user_titles(cut_id) WHERE cut_id IS NOT NULL;

-- Episode titles in the languages a series' file names may use, fetched from TMDB season by
-- season, and which (series, language, season) was last fetched when.
CREATE TABLE tmdb_titles (
  series_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  season INTEGER NOT NULL,
  episode INTEGER NOT NULL,
  lang TEXT NOT NULL,
  title TEXT NOT NULL,
  PRIMARY KEY (series_id, lang, season, episode)
);
CREATE TABLE tmdb_title_langs (
  series_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  lang TEXT NOT NULL,
  season INTEGER NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (series_id, lang, season)
);
