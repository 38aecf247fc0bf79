-- activity: every sign-in and visit of an account, kept for a year, for its activity page.
CREATE TABLE logins (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  how TEXT NOT NULL DEFAULT ''
);
CREATE INDEX logins_user ON logins(user_id, at);
