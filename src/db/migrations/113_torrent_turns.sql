-- torrent_turns: a download's current turn, its last reception, its idle time and its place in
-- the queue (the adding, for the rows already there).
ALTER TABLE torrents ADD COLUMN started_at INTEGER;
ALTER TABLE torrents ADD COLUMN received_at INTEGER;
ALTER TABLE torrents ADD COLUMN idle_secs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE torrents ADD COLUMN queued_at INTEGER;
UPDATE torrents SET queued_at = added_at;
