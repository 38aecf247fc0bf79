-- not_of: the title a file was taken out of by hand (0: none), which identification keeps the
-- file away from. It was once written into the file's error as "not_this_series:" and the
-- title's id; such errors now all read "not_this_title".
ALTER TABLE media ADD COLUMN not_of INTEGER NOT NULL DEFAULT 0;
UPDATE media SET not_of = CAST(substr(ident_error, 17) AS INTEGER)
WHERE ident_error LIKE 'not_this_series:%'
  AND EXISTS (SELECT 1 FROM works w WHERE w.id = CAST(substr(media.ident_error, 17) AS INTEGER));
UPDATE media SET ident_error = 'not_this_title' WHERE ident_error LIKE 'not_this_series:%';
