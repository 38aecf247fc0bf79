-- torrent_shared_failed: a download whose files could not be allocated while it was only
-- shared (its grab already kept or refused) did not fail: its sharing ended.
UPDATE torrents SET state = 'done', error = NULL
WHERE state = 'failed' AND substr(error, 1, 22) = 'file allocation error:'
  AND EXISTS (SELECT 1 FROM grabs g WHERE g.torrent_id = torrents.id AND g.state IN ('done', 'rejected'));
