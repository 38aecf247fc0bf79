-- torrent_discards: files of superseded copies still shared by a torrent, deleted when its
-- sharing ends.
CREATE TABLE torrent_discards (
  torrent_id TEXT NOT NULL REFERENCES torrents(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  PRIMARY KEY (torrent_id, path)
);
