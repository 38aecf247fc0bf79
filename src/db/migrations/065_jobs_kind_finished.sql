-- Ended jobs of one kind by time.
CREATE INDEX jobs_kind_finished ON jobs(kind, finished_at);
