-- status_points.up_by: the upload per viewer of a point, a JSON object of kb/s by user label;
-- NULL when nobody received anything.
ALTER TABLE status_points ADD COLUMN up_by TEXT;
