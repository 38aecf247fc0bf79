-- work_splash: what stands behind a title on its tile, page and player: NULL for TMDB's
-- backdrops, 'frames' for a slideshow of pictures taken from its own video.
ALTER TABLE works ADD COLUMN splash TEXT;
