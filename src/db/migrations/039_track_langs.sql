-- track_langs: the language of a source's audio or subtitle stream, named by hand or by the
-- server; applied to every later read of the source's probe.
CREATE TABLE track_langs (
  fp TEXT NOT NULL REFERENCES source_files(fp) ON DELETE CASCADE,
  stream INTEGER NOT NULL,
  lang TEXT NOT NULL,
  PRIMARY KEY (fp, stream)
);
