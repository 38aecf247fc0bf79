-- worlds_apart: worlds have their own order of tiles, numbered from 0 in their former order
-- (pinned first, then their place among the pinned rows, then name); a world is never pinned
-- and never inside a collection, and no collection stays inside a world.
ALTER TABLE groups ADD COLUMN world_pos INTEGER NOT NULL DEFAULT 0;
UPDATE groups SET world_pos = (
  SELECT r.n FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY pinned DESC, landing_pos, name, id) - 1 AS n
                   FROM groups WHERE world = 1) r
  WHERE r.id = groups.id)
WHERE world = 1;
UPDATE groups SET parent_id = NULL WHERE parent_id IN (SELECT id FROM groups WHERE world = 1);
UPDATE groups SET pinned = 0, landing_pos = 0, parent_id = NULL WHERE world = 1;
