-- grabs_why: the copy criterion on which an upgrade's name promised better.
ALTER TABLE grabs ADD COLUMN why TEXT NOT NULL DEFAULT '';
