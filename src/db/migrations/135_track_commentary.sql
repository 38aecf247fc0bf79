-- track_commentary: a source's audio or subtitle stream said a commentary or not; an external
-- subtitle's own flag (NULL: not said).
CREATE TABLE track_commentary (
  fp TEXT NOT NULL REFERENCES source_files(fp) ON DELETE CASCADE,
  stream INTEGER NOT NULL,
  commentary INTEGER NOT NULL,
  PRIMARY KEY (fp, stream)
);
ALTER TABLE external_subs ADD COLUMN commentary INTEGER;
