-- indexes: the ended jobs by state and time (the purge and the recent list).
CREATE INDEX jobs_finished ON jobs(state, finished_at);
