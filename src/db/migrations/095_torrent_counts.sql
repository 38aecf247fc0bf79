-- torrent_counts: what each download sent and received while in the engine, and for how long.
ALTER TABLE torrents ADD COLUMN downloaded INTEGER NOT NULL DEFAULT 0;
ALTER TABLE torrents ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0;
ALTER TABLE torrents ADD COLUMN down_secs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE torrents ADD COLUMN up_secs INTEGER NOT NULL DEFAULT 0;
