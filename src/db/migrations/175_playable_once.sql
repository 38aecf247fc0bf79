-- playable_once: works.playable kept by the database itself. Each change of a slot, of the
-- state of a playing copy or of the tree of works sets playable to the due of work_playable
-- for the works on the path from the change up to its title (three levels), never more.

CREATE TRIGGER slots_playable_ins AFTER INSERT ON slots
WHEN NEW.copy IS NOT NULL
BEGIN
  UPDATE works SET playable = (SELECT v.due FROM work_playable v WHERE v.id = works.id)
  WHERE id IN (NEW.episode_id,
               (SELECT parent_id FROM works WHERE id = NEW.episode_id),
               (SELECT p.parent_id FROM works e CROSS JOIN works p WHERE e.id = NEW.episode_id AND p.id = e.parent_id));
END;

CREATE TRIGGER slots_playable_upd AFTER UPDATE OF copy, episode_id ON slots
WHEN NEW.copy IS NOT OLD.copy OR NEW.episode_id <> OLD.episode_id
BEGIN
  UPDATE works SET playable = (SELECT v.due FROM work_playable v WHERE v.id = works.id)
  WHERE id IN (OLD.episode_id, NEW.episode_id,
               (SELECT parent_id FROM works WHERE id = OLD.episode_id),
               (SELECT parent_id FROM works WHERE id = NEW.episode_id),
               (SELECT p.parent_id FROM works e CROSS JOIN works p WHERE e.id = OLD.episode_id AND p.id = e.parent_id),
               (SELECT p.parent_id FROM works e CROSS JOIN works p WHERE e.id = NEW.episode_id AND p.id = e.parent_id));
END;

CREATE TRIGGER slots_playable_del AFTER DELETE ON slots
WHEN OLD.copy IS NOT NULL
BEGIN
  UPDATE works SET playable = (SELECT v.due FROM work_playable v WHERE v.id = works.id)
  WHERE id IN (OLD.episode_id,
               (SELECT parent_id FROM works WHERE id = OLD.episode_id),
               (SELECT p.parent_id FROM works e CROSS JOIN works p WHERE e.id = OLD.episode_id AND p.id = e.parent_id));
END;

-- Only a change that can turn a copy playable or not: a first pass done or taken away,
-- an identification gained or lost.
CREATE TRIGGER media_playable_upd AFTER UPDATE OF passes_done, ident_state ON media
WHEN (OLD.passes_done >= 1) <> (NEW.passes_done >= 1)
  OR (OLD.ident_state IN ('matched', 'manual')) <> (NEW.ident_state IN ('matched', 'manual'))
BEGIN
  UPDATE works SET playable = (SELECT v.due FROM work_playable v WHERE v.id = works.id)
  WHERE id IN (SELECT s.episode_id FROM slots s WHERE s.copy = NEW.id
               UNION SELECT e.parent_id FROM slots s CROSS JOIN works e
                     WHERE s.copy = NEW.id AND e.id = s.episode_id
               UNION SELECT p.parent_id FROM slots s CROSS JOIN works e CROSS JOIN works p
                     WHERE s.copy = NEW.id AND e.id = s.episode_id AND p.id = e.parent_id);
END;

CREATE TRIGGER works_playable_upd AFTER UPDATE OF parent_id, kind ON works
WHEN NEW.parent_id IS NOT OLD.parent_id OR NEW.kind <> OLD.kind
BEGIN
  UPDATE works SET playable = (SELECT v.due FROM work_playable v WHERE v.id = works.id)
  WHERE id IN (OLD.parent_id, NEW.parent_id,
               (SELECT parent_id FROM works WHERE id = OLD.parent_id),
               (SELECT parent_id FROM works WHERE id = NEW.parent_id));
END;

CREATE TRIGGER works_playable_del AFTER DELETE ON works
WHEN OLD.parent_id IS NOT NULL
BEGIN
  UPDATE works SET playable = (SELECT v.due FROM work_playable v WHERE v.id = works.id)
  WHERE id IN (OLD.parent_id, (SELECT parent_id FROM works WHERE id = OLD.parent_id));
END;
