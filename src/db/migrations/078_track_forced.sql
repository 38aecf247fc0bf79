-- track_forced: a source's subtitle stream said forced or not (applied to every later read
-- of its probe); the administrator said an external subtitle is forced or not: scans keep it.
CREATE TABLE track_forced (
  fp TEXT NOT NULL REFERENCES source_files(fp) ON DELETE CASCADE,
  stream INTEGER NOT NULL,
  forced INTEGER NOT NULL,
  PRIMARY KEY (fp, stream)
);
ALTER TABLE external_subs ADD COLUMN forced_named INTEGER NOT NULL DEFAULT 0;
