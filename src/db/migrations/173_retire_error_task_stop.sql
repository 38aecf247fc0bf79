-- retire_error_task_stop: a self-run task remembers that it was told to stop (stores keep
-- their retire_error from the schema). An unended self-run task that already counted
-- something as stopped was told so.
ALTER TABLE tasks ADD COLUMN stop_asked INTEGER NOT NULL DEFAULT 0;
UPDATE tasks SET stop_asked = 1 WHERE ended_at IS NULL AND jobs = '[]' AND stopped > 0;
