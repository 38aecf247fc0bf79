-- direct_apart: the description of a file played as it is lives in a derived file; the row
-- keeps its version and a summary of its video for the pages and counters.
ALTER TABLE media_direct ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE media_direct ADD COLUMN video TEXT NOT NULL DEFAULT '{}';
