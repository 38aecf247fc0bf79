-- artwork_rev: a counter raised by every write to a title's pictures, so that caches of them
-- know when to start over.
CREATE TABLE artwork_rev (n INTEGER NOT NULL);
INSERT INTO artwork_rev(n) VALUES (0);

CREATE TRIGGER artwork_rev_insert AFTER INSERT ON artwork
WHEN NEW.owner = 'work'
BEGIN
  UPDATE artwork_rev SET n = n + 1;
END;
CREATE TRIGGER artwork_rev_update AFTER UPDATE ON artwork
WHEN OLD.owner = 'work' OR NEW.owner = 'work'
BEGIN
  UPDATE artwork_rev SET n = n + 1;
END;
CREATE TRIGGER artwork_rev_delete AFTER DELETE ON artwork
WHEN OLD.owner = 'work'
BEGIN
  UPDATE artwork_rev SET n = n + 1;
END;
