-- audience: the audience among a title's effective age facts, written by the ages loop beside
-- eff_age and age_any (NULL: none).
ALTER TABLE works ADD COLUMN audience TEXT;
