-- frame_miss: the copy in which a picture taken from a film was looked for and not found
-- again (its media id); NULL when taken from its version's copy or not looked for yet.
ALTER TABLE artwork ADD COLUMN frame_miss INTEGER;
