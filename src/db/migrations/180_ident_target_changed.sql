-- ident_target_changed: a series' identification target is a cut of its own and a version of
-- one of its cuts. Only changed, non-zero values are checked, so that a cut being deleted can
-- clear its versions first. A new row cannot own a cut yet, so it can name none.
CREATE TRIGGER works_ident_target BEFORE UPDATE OF ident_cut, ident_version ON works
WHEN (NEW.ident_cut <> OLD.ident_cut AND NEW.ident_cut <> 0
      AND NOT EXISTS (SELECT 1 FROM cuts WHERE id = NEW.ident_cut AND title_id = NEW.id))
  OR (NEW.ident_version <> OLD.ident_version AND NEW.ident_version <> 0
      AND NOT EXISTS (SELECT 1 FROM versions v CROSS JOIN cuts c
                      WHERE v.id = NEW.ident_version AND c.id = v.cut_id AND c.title_id = NEW.id))
BEGIN
  SELECT RAISE(ABORT, 'works.ident_cut, ident_version: not a cut or a master of this title');
END;
CREATE TRIGGER works_ident_target_ins BEFORE INSERT ON works
WHEN NEW.ident_cut <> 0 OR NEW.ident_version <> 0
BEGIN
  SELECT RAISE(ABORT, 'works.ident_cut, ident_version: not a cut or a master of this title');
END;
