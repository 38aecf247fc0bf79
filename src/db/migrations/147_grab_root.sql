-- grab_root: the folder of a grab's files once its torrent row is gone.
ALTER TABLE grabs ADD COLUMN root TEXT NOT NULL DEFAULT '';
