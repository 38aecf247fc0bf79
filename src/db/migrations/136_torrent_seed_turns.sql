-- torrent_seed_turns: the last time a download sent anything.
ALTER TABLE torrents ADD COLUMN sent_at INTEGER;
