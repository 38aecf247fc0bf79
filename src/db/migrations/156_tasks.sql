-- tasks: long operations an administrator asked for, followed until they end. A batch task
-- lists the jobs it follows and what they are about; a self-run task has no jobs.
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  title_id INTEGER,
  jobs TEXT NOT NULL DEFAULT '[]',
  refs TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX tasks_ended ON tasks(ended_at);
