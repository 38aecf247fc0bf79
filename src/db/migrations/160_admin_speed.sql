-- admin_speed: jobs of one kind by state and end time (throughput figures).
CREATE INDEX jobs_kind_state ON jobs(kind, state, finished_at);
