-- playable_fast: what can be played, read from a work down to its slots' playing copies.
-- The unary plus on the media's state keeps the database from answering the filter from an
-- index over all ready files (which would go from every ready file up to the titles), and
-- the joins of work_playable are written in the order title, child, grandchild, copy.

-- One row per slot whose playing copy can play: identified and with an encode pass done.
CREATE VIEW playable AS
  SELECT s.copy AS media_id, s.id AS slot_id, s.episode_id AS work_id, m.created_at AS created_at
  FROM slots s CROSS JOIN media m
  WHERE m.id = s.copy AND +m.passes_done >= 1 AND +m.ident_state IN ('matched', 'manual');

CREATE VIEW visible_works AS
  SELECT id FROM works WHERE playable = 1;

-- A work is due to be shown when it plays itself, through a child, or through a grandchild
-- reached by a child that is not a bonus: a title plays by its own episodes (a series through
-- its seasons), never by its bonuses alone; a bonus title plays by its own episode row.
CREATE VIEW work_playable AS
  SELECT w.id AS id, w.playable AS shown,
    (EXISTS (SELECT 1 FROM playable p WHERE p.work_id = w.id)
     OR EXISTS (SELECT 1 FROM works c CROSS JOIN playable p
                WHERE c.parent_id = w.id AND p.work_id = c.id)
     OR EXISTS (SELECT 1 FROM works c CROSS JOIN works g CROSS JOIN playable p
                WHERE c.parent_id = w.id AND c.kind <> 'bonus' AND g.parent_id = c.id AND p.work_id = g.id)) AS due
  FROM works w;
