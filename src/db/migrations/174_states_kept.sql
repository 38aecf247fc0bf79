-- states_kept: a media's identification state is pending, matched, manual or failed, and only
-- a file not identified (pending or failed) keeps an error. Rows written before are set right
-- first: another state is a failure, a pending file already placed is matched, identified
-- files lose their errors, and the old sentence of a missing key becomes its code.
UPDATE media SET ident_state = 'failed' WHERE ident_state NOT IN ('pending', 'matched', 'manual', 'failed');
UPDATE media SET ident_state = 'matched'
WHERE ident_state = 'pending' AND EXISTS (SELECT 1 FROM placements p WHERE p.media_id = media.id);
UPDATE media SET ident_error = NULL WHERE ident_state IN ('matched', 'manual') AND ident_error IS NOT NULL;
UPDATE media SET ident_error = 'no_tmdb_key'
WHERE ident_error = 'TMDB key not configured: manual matching available';
CREATE TRIGGER media_ident_ins BEFORE INSERT ON media
WHEN NEW.ident_state NOT IN ('pending', 'matched', 'manual', 'failed')
  OR (NEW.ident_state IN ('matched', 'manual') AND NEW.ident_error IS NOT NULL)
BEGIN
  SELECT RAISE(ABORT, 'media.ident_state: not a state, or an error on a file identified');
END;
CREATE TRIGGER media_ident_upd BEFORE UPDATE OF ident_state, ident_error ON media
WHEN NEW.ident_state NOT IN ('pending', 'matched', 'manual', 'failed')
  OR (NEW.ident_state IN ('matched', 'manual') AND NEW.ident_error IS NOT NULL)
BEGIN
  SELECT RAISE(ABORT, 'media.ident_state: not a state, or an error on a file identified');
END;
-- A picture's state is one of four; a row written before with another word could not be made.
UPDATE artwork SET state = 'failed' WHERE state NOT IN ('pending', 'ready', 'stale', 'failed');
CREATE TRIGGER artwork_state_ins BEFORE INSERT ON artwork
WHEN NEW.state NOT IN ('pending', 'ready', 'stale', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'artwork.state: not a state');
END;
CREATE TRIGGER artwork_state_upd BEFORE UPDATE OF state ON artwork
WHEN NEW.state NOT IN ('pending', 'ready', 'stale', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'artwork.state: not a state');
END;
