-- version_chosen: the playing copy of a slot pinned by the administrator; the pin goes with
-- the copy.
ALTER TABLE slots ADD COLUMN chosen INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER slots_chosen_gone AFTER UPDATE OF copy ON slots
WHEN NEW.copy IS NULL AND NEW.chosen <> 0
BEGIN
  UPDATE slots SET chosen = 0 WHERE id = NEW.id;
END;
