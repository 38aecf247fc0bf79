-- track_choices: the sound language and subtitles a viewer last picked for a title (a series
-- for all its episodes). audio_lang NULL: none chosen; sub_lang NULL: none chosen, empty: no
-- subtitles shown.
CREATE TABLE track_choices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  audio_lang TEXT,
  sub_lang TEXT,
  sub_forced INTEGER NOT NULL DEFAULT 0,
  sub_sdh INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, work_id)
);
CREATE INDEX track_choices_work ON track_choices(work_id);
