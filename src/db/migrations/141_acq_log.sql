-- acq_log: the acquisitions journal.
CREATE TABLE acq_log (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  work_id INTEGER REFERENCES works(id) ON DELETE SET NULL,
  auto INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX acq_log_at ON acq_log(at);
CREATE INDEX acq_log_work ON acq_log(work_id) WHERE work_id IS NOT NULL;
