-- grabs_verdict: the verdict of the copy a grab brought against the copy there.
ALTER TABLE grabs ADD COLUMN verdict TEXT NOT NULL DEFAULT '';
