-- A running job's lease: the time until which its runner vouches that it still runs.
ALTER TABLE jobs ADD COLUMN lease_until INTEGER;
