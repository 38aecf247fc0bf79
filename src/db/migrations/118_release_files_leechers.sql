-- release_files_leechers: the number of files and of leechers of a release (-1: not said).
ALTER TABLE releases ADD COLUMN files INTEGER NOT NULL DEFAULT -1;
ALTER TABLE releases ADD COLUMN leechers INTEGER NOT NULL DEFAULT -1;
