-- screen_time: a profile's daily screen-time rule (JSON) and the time zone its player last
-- reported; extra screen time given to a profile for one of its days (YYYY-MM-DD in the
-- profile's zone). Rows are never purged; they go with the profile.
ALTER TABLE users ADD COLUMN screen_time TEXT;
ALTER TABLE users ADD COLUMN tz_seen TEXT;
CREATE TABLE screen_extra (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  seconds REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, day)
);
