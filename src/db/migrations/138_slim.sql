-- slim: the documents are kept compressed (zprobe, zidx: one form byte and DEFLATE data), with a
-- virtual column of the old name that decompresses on reading, so every query still reads
-- probe and idx.
ALTER TABLE source_probes ADD COLUMN zprobe BLOB;
UPDATE source_probes SET zprobe = zprobe(probe) WHERE probe IS NOT NULL;
ALTER TABLE source_probes DROP COLUMN probe;
ALTER TABLE source_probes ADD COLUMN probe TEXT GENERATED ALWAYS AS (unz(zprobe)) VIRTUAL;

CREATE TABLE stem_idx_slim (
  stem_id INTEGER PRIMARY KEY REFERENCES stems(id) ON DELETE CASCADE,
  zidx BLOB NOT NULL,
  idx TEXT GENERATED ALWAYS AS (unz(zidx)) VIRTUAL
);
INSERT INTO stem_idx_slim(stem_id, zidx) SELECT stem_id, z(idx) FROM stem_idx;
DROP TABLE stem_idx;
ALTER TABLE stem_idx_slim RENAME TO stem_idx;
-- then: VACUUM
