-- session_junior: 1 while a session shows only what a Kids profile may see.
ALTER TABLE sessions ADD COLUMN junior INTEGER NOT NULL DEFAULT 0;
