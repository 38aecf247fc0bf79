-- mediadb: what the media-database service said of a title: its id there, the state of its
-- answer (NULL: never asked), when it was asked and the service's version that answered.
ALTER TABLE works ADD COLUMN mediadb_id TEXT;
ALTER TABLE works ADD COLUMN mediadb_state TEXT;
ALTER TABLE works ADD COLUMN mediadb_at INTEGER;
ALTER TABLE works ADD COLUMN mediadb_version INTEGER;
CREATE TRIGGER works_mediadb_state_ins BEFORE INSERT ON works
WHEN NEW.mediadb_state IS NOT NULL AND NEW.mediadb_state NOT IN ('requested', 'unknown', 'measured')
BEGIN
  SELECT RAISE(ABORT, 'works.mediadb_state: not a state');
END;
CREATE TRIGGER works_mediadb_state_upd BEFORE UPDATE OF mediadb_state ON works
WHEN NEW.mediadb_state IS NOT NULL AND NEW.mediadb_state NOT IN ('requested', 'unknown', 'measured')
BEGIN
  SELECT RAISE(ABORT, 'works.mediadb_state: not a state');
END;
