-- similar: every collection has rules (a collection by hand has none: {"all":[]}) and titles
-- added or removed by hand, so its kind goes. Removing means nothing without conditions: those
-- rows go. TMDB's genres are gone too, with the setting that marked them seeded.
UPDATE groups SET rules = '{"all":[]}' WHERE kind = 'manual' OR rules IS NULL OR NOT json_valid(rules);
DELETE FROM group_items WHERE removed = 1 AND group_id IN (
  SELECT id FROM groups WHERE COALESCE(json_array_length(rules, '$.all'), 0) = 0);
ALTER TABLE groups DROP COLUMN kind;
DROP TABLE genres;
DELETE FROM settings WHERE key = 'genres_seeded';
