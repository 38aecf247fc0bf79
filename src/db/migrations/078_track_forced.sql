-- track_forced: the administrator said an external subtitle is forced or not; scans keep it.
ALTER TABLE external_subs ADD COLUMN forced_named INTEGER NOT NULL DEFAULT 0;
