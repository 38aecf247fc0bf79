-- frame_focus: where a narrow upright screen shows a splash frame from across (0 its left
-- edge, 1 its right; NULL its middle), and the season of a series whose slideshow the frame
-- belongs to (NULL the first).
ALTER TABLE artwork ADD COLUMN frame_x REAL;
ALTER TABLE artwork ADD COLUMN frame_season INTEGER;
