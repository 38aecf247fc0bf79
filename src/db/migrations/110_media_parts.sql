-- media_parts: the files of one copy of a slot in part order.
CREATE INDEX placements_slot ON placements(slot_id, copy, part);
-- file_titles: the title a placed file belongs to, one row per placement, through the
-- placement's slot, the slot's version and the version's cut. The queries that go from a
-- file to its title, or from a title down to its files, read it instead of writing the
-- four-table join; the database flattens it into each query, so the plans are the join's.
CREATE VIEW file_titles AS
  SELECT pl.media_id AS media_id, pl.slot_id AS slot_id, pl.copy AS copy, pl.part AS part,
         pl.from_s AS from_s, pl.to_s AS to_s, s.copy AS slot_copy, s.version_id AS version_id,
         s.episode_id AS episode_id, v.cut_id AS cut_id, c.title_id AS title_id
  FROM placements pl JOIN slots s ON s.id = pl.slot_id JOIN versions v ON v.id = s.version_id
  JOIN cuts c ON c.id = v.cut_id;
