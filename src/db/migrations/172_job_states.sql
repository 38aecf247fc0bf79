-- job_states: a job's state is one of five, and done is final; failed and cancelled jobs
-- can only be queued again. A remote worker's stored state is the administrator's choice,
-- idle or draining; any other word stored before becomes idle.
CREATE TRIGGER jobs_state_ins BEFORE INSERT ON jobs
WHEN NEW.state NOT IN ('queued', 'running', 'done', 'failed', 'cancelled')
BEGIN
  SELECT RAISE(ABORT, 'jobs.state: queued, running, done, failed or cancelled');
END;
CREATE TRIGGER jobs_state_upd BEFORE UPDATE OF state ON jobs
WHEN NEW.state NOT IN ('queued', 'running', 'done', 'failed', 'cancelled')
  OR (OLD.state = 'done' AND NEW.state <> 'done')
  OR (OLD.state IN ('failed', 'cancelled') AND NEW.state NOT IN (OLD.state, 'queued'))
BEGIN
  SELECT RAISE(ABORT, 'jobs.state: no such move');
END;

UPDATE workers SET state = 'idle' WHERE state NOT IN ('idle', 'draining');
CREATE TRIGGER workers_state_ins BEFORE INSERT ON workers
WHEN NEW.state NOT IN ('idle', 'draining')
BEGIN
  SELECT RAISE(ABORT, 'workers.state: idle or draining');
END;
CREATE TRIGGER workers_state_upd BEFORE UPDATE OF state ON workers
WHEN NEW.state NOT IN ('idle', 'draining')
BEGIN
  SELECT RAISE(ABORT, 'workers.state: idle or draining');
END;
