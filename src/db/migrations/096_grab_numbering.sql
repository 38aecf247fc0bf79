-- grab_numbering: the numbering a release names its episodes in.
ALTER TABLE releases ADD COLUMN numbering TEXT NOT NULL DEFAULT '';
ALTER TABLE grabs ADD COLUMN numbering TEXT NOT NULL DEFAULT '';
