-- track_errors: what the encoder found unreadable in a file's source (NULL: nothing), read
-- by the damage list and by the ranking of a slot's copies, with the partial index the
-- damage list reads it through.
ALTER TABLE media ADD COLUMN source_damage TEXT;
-- The audio tracks each pass could not encode: a JSON object from the pass number to its messages.
ALTER TABLE media ADD COLUMN track_errors TEXT;
CREATE INDEX media_damaged ON media(id) WHERE source_damage IS NOT NULL;
