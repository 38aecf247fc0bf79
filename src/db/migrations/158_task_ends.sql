-- task_ends: what was stopped before it was done, and why the one thing of a task failed.
ALTER TABLE tasks ADD COLUMN stopped INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN error TEXT NOT NULL DEFAULT '';
