-- stores_mark: the identity a store's disk carries in its mark file, and the media folders
-- found in a store whose renditions the library does not use (extra copies).
ALTER TABLE stores ADD COLUMN mark TEXT NOT NULL DEFAULT '';
CREATE TABLE store_copies (
  store_id INTEGER NOT NULL REFERENCES stores(id) ON DELETE CASCADE,
  fp TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  found_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (store_id, fp)
);
CREATE INDEX store_copies_fp ON store_copies(fp);
