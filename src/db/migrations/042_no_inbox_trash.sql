-- no_inbox_trash: the source files of an inbox are deleted once their media is encoded and
-- measured, with no trash folder; inbox_done marks the media whose clean-up ran. The table
-- trash held the files of the former trash folder: nothing adds to it, the hourly sweep
-- deletes each file past its purge_after and then its row.
ALTER TABLE media ADD COLUMN inbox_done INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS trash (
  id INTEGER PRIMARY KEY,
  source_id INTEGER,
  orig_path TEXT NOT NULL DEFAULT '',
  trash_path TEXT NOT NULL DEFAULT '',
  deleted_at INTEGER NOT NULL DEFAULT 0,
  purge_after INTEGER NOT NULL DEFAULT 0
);
