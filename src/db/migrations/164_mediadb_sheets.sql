-- mediadb_sheets: a measured title's packed sheet of facts and tones and the embedding of its
-- story, as the media-database service gave them.
ALTER TABLE works ADD COLUMN mediadb_sheet BLOB;
ALTER TABLE works ADD COLUMN mediadb_embedding BLOB;
