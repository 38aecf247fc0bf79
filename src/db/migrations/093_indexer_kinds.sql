-- indexer_kinds: an indexer is a Torznab address, a Prowlarr (with its torrent indexers as
-- last read) or a feed.
ALTER TABLE indexers ADD COLUMN kind TEXT NOT NULL DEFAULT 'torznab';
ALTER TABLE indexers ADD COLUMN subs TEXT NOT NULL DEFAULT '[]';
