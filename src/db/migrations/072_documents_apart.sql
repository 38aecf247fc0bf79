-- documents_apart: the large documents each in a table of its own, away from the rows that
-- are read often: what ffprobe said of each source content, and the fragment index of each
-- stem (or a seek-thumbnail pack's header).
CREATE TABLE source_probes (
  fp TEXT PRIMARY KEY REFERENCES source_files(fp) ON DELETE CASCADE,
  probe TEXT
);
CREATE TABLE stem_idx (
  stem_id INTEGER PRIMARY KEY REFERENCES stems(id) ON DELETE CASCADE,
  idx TEXT NOT NULL
);
-- then: VACUUM
