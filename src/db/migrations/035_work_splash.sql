-- work_splash: what stands behind a title on its tile, page and player: NULL for TMDB's
-- backdrops, 'frames' for a slideshow of pictures taken from its own video. Deleting a
-- title's last frame takes it back to its backdrops.
ALTER TABLE works ADD COLUMN splash TEXT;
CREATE TRIGGER artwork_frames_gone AFTER DELETE ON artwork
WHEN OLD.owner = 'work' AND OLD.kind = 'frame'
  AND NOT EXISTS (SELECT 1 FROM artwork WHERE owner = 'work' AND owner_id = OLD.owner_id AND kind = 'frame')
BEGIN
  UPDATE works SET splash = NULL WHERE id = OLD.owner_id AND splash = 'frames';
END;
