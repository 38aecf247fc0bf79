-- artwork_hash: the picture's ThumbHash (standard base64), shown blurred while the picture loads.
ALTER TABLE artwork ADD COLUMN hash TEXT;
