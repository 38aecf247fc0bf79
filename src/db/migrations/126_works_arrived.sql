-- works_arrived: when a film or episode first came into the library, set once from the
-- created_at of the first copy its slot got (on the episode, and on a film's or a bonus's
-- title).
ALTER TABLE works ADD COLUMN arrived_at INTEGER;

CREATE TRIGGER slots_arrived_ins AFTER INSERT ON slots
WHEN NEW.copy IS NOT NULL
BEGIN
  UPDATE works SET arrived_at = (SELECT created_at FROM media WHERE id = NEW.copy)
  WHERE id = NEW.episode_id AND arrived_at IS NULL;
  UPDATE works SET arrived_at = (SELECT created_at FROM media WHERE id = NEW.copy)
  WHERE id = (SELECT parent_id FROM works WHERE id = NEW.episode_id)
    AND kind IN ('movie', 'bonus') AND arrived_at IS NULL;
END;

CREATE TRIGGER slots_arrived_upd AFTER UPDATE OF copy ON slots
WHEN NEW.copy IS NOT NULL AND NEW.copy IS NOT OLD.copy
BEGIN
  UPDATE works SET arrived_at = (SELECT created_at FROM media WHERE id = NEW.copy)
  WHERE id = NEW.episode_id AND arrived_at IS NULL;
  UPDATE works SET arrived_at = (SELECT created_at FROM media WHERE id = NEW.copy)
  WHERE id = (SELECT parent_id FROM works WHERE id = NEW.episode_id)
    AND kind IN ('movie', 'bonus') AND arrived_at IS NULL;
END;
