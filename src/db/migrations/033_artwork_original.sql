-- artwork_original: the size in bytes of the file a picture was made from; NULL until fetched.
ALTER TABLE artwork ADD COLUMN bytes INTEGER;
