-- artwork_made: when the picture's sizes were last made; its version in image addresses.
ALTER TABLE artwork ADD COLUMN made_at INTEGER;
