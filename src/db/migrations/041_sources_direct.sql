-- sources_direct: a watched folder whose files are served as they are, never encoded.
ALTER TABLE sources ADD COLUMN direct INTEGER NOT NULL DEFAULT 0;
UPDATE sources SET direct = 0 WHERE mode <> 'watch';
CREATE TRIGGER sources_direct_ins BEFORE INSERT ON sources
WHEN NEW.direct <> 0 AND NEW.mode <> 'watch'
BEGIN
  SELECT RAISE(ABORT, 'sources.direct: a watched folder only');
END;
CREATE TRIGGER sources_direct_upd BEFORE UPDATE OF direct, mode ON sources
WHEN NEW.direct <> 0 AND NEW.mode <> 'watch'
BEGIN
  SELECT RAISE(ABORT, 'sources.direct: a watched folder only');
END;
