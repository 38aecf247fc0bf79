-- ai_usage: the tokens read and written and the seconds of audio heard by language models,
-- one row per local day ("YYYY-MM-DD"), whatever became of the jobs that asked.
CREATE TABLE ai_usage (
  day TEXT PRIMARY KEY,
  input INTEGER NOT NULL DEFAULT 0,
  output INTEGER NOT NULL DEFAULT 0,
  audio REAL NOT NULL DEFAULT 0
);
