-- color_fixes: the colour issue of each media and the administrator's colour fixes.
-- media.colors: NULL not measured yet, '' the colours look right, else one issue word
-- ("blown", "washed", "hdr_8bit", "grey_blacks", "hdr_full_range"); media.colors_ok: 1 once the
-- administrator accepted the colours. color_fixes: per source fingerprint the tags the file has
-- instead of its own (fix) and what it said when first corrected (orig), both JSON colour tags.
ALTER TABLE media ADD COLUMN colors TEXT;
ALTER TABLE media ADD COLUMN colors_ok INTEGER NOT NULL DEFAULT 0;

CREATE TABLE color_fixes (
  fp TEXT PRIMARY KEY,
  fix TEXT NOT NULL,
  orig TEXT NOT NULL,
  at INTEGER NOT NULL
);
