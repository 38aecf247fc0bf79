-- next_auto: the next episode starts by itself at the end of the current one (1 until the
-- viewer turns it off).
ALTER TABLE users ADD COLUMN next_auto INTEGER NOT NULL DEFAULT 1;
