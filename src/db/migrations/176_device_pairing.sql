-- device_pairing: television sets and other devices that sign in by a code someone signed in
-- confirms. code is the pairing code while the device waits for its confirmation; secret is
-- the SHA-256 of the device's polling secret, replaced at delivery by that of a value nobody
-- holds. A device's sessions go with it.
CREATE TABLE devices (
  id INTEGER PRIMARY KEY,
  user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  code TEXT UNIQUE,
  secret TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX devices_user ON devices(user_id) WHERE user_id IS NOT NULL;
CREATE INDEX devices_secret ON devices(secret);
CREATE TRIGGER devices_state_ins BEFORE INSERT ON devices
WHEN NEW.state NOT IN ('pending', 'confirmed', 'paired')
BEGIN
  SELECT RAISE(ABORT, 'devices.state: pending, confirmed or paired');
END;
CREATE TRIGGER devices_state_upd BEFORE UPDATE OF state ON devices
WHEN NEW.state NOT IN ('pending', 'confirmed', 'paired')
BEGIN
  SELECT RAISE(ABORT, 'devices.state: pending, confirmed or paired');
END;

-- sessions.device_id takes its reference: the table is made again with it.
CREATE TABLE sessions_new (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id INTEGER REFERENCES devices(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  profile_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  junior INTEGER NOT NULL DEFAULT 0,
  world INTEGER REFERENCES groups(id) ON DELETE SET NULL
);
INSERT INTO sessions_new(token, user_id, device_id, created_at, expires_at, last_seen, profile_id, junior, world)
  SELECT token, user_id, NULL, created_at, expires_at, last_seen, profile_id, junior,
         CASE WHEN world IN (SELECT id FROM groups) THEN world END FROM sessions;
DROP TABLE sessions;
ALTER TABLE sessions_new RENAME TO sessions;
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_device ON sessions(device_id) WHERE device_id IS NOT NULL;
CREATE INDEX sessions_profile ON sessions(profile_id) WHERE profile_id IS NOT NULL;
CREATE INDEX sessions_world ON sessions(world) WHERE world IS NOT NULL;
