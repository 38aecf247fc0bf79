-- works_playable: 1 while something of the row can be played (kept by triggers).
ALTER TABLE works ADD COLUMN playable INTEGER NOT NULL DEFAULT 0;
