-- profile_photos: the version token of a profile's photo (NULL: no photo).
ALTER TABLE users ADD COLUMN photo TEXT;
