-- grab_version: the name of the version a release was taken as.
ALTER TABLE grabs ADD COLUMN version TEXT NOT NULL DEFAULT '';
