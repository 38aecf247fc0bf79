-- ident_cut: the cut and version a series' files are placed in when identified (0: its TMDB
-- cut, else its main cut; that cut's main version). Deleting the cut or version named clears
-- the choice.
ALTER TABLE works ADD COLUMN ident_cut INTEGER NOT NULL DEFAULT 0;
ALTER TABLE works ADD COLUMN ident_version INTEGER NOT NULL DEFAULT 0;
CREATE INDEX works_ident_cut ON works(ident_cut) WHERE ident_cut != 0;
CREATE INDEX works_ident_version ON works(ident_version) WHERE ident_version != 0;

CREATE TRIGGER cuts_ident_del AFTER DELETE ON cuts
BEGIN
  UPDATE works SET ident_cut = 0, ident_version = 0 WHERE ident_cut = OLD.id AND ident_cut != 0;
END;
CREATE TRIGGER versions_ident_del AFTER DELETE ON versions
BEGIN
  UPDATE works SET ident_version = 0 WHERE ident_version = OLD.id AND ident_version != 0;
END;

-- ep_pattern: the administrator's pattern of a series' file names ("{s}", "{e}", "*").
ALTER TABLE works ADD COLUMN ep_pattern TEXT NOT NULL DEFAULT '';
