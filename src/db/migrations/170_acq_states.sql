-- acq_states: the turns of queued and seeding downloads, the hand placement of season packs, and
-- the state words of downloads and grabs held by the database itself.
ALTER TABLE torrents ADD COLUMN yielded INTEGER NOT NULL DEFAULT 0;
ALTER TABLE torrents ADD COLUMN waits INTEGER NOT NULL DEFAULT 0;
UPDATE torrents SET yielded = 1 WHERE state = 'queued' AND started_at IS NOT NULL;
UPDATE torrents SET waits = 1 WHERE state = 'seeding';
UPDATE torrents SET state = 'failed'
WHERE state NOT IN ('vpn', 'metadata', 'waiting', 'queued', 'downloading', 'moving', 'seeding', 'done', 'failed');
CREATE TRIGGER torrents_state_ins BEFORE INSERT ON torrents
WHEN NEW.state NOT IN ('vpn', 'metadata', 'waiting', 'queued', 'downloading', 'moving', 'seeding', 'done', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'torrents: no such state');
END;
CREATE TRIGGER torrents_state_upd BEFORE UPDATE OF state ON torrents
WHEN NEW.state NOT IN ('vpn', 'metadata', 'waiting', 'queued', 'downloading', 'moving', 'seeding', 'done', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'torrents: no such state');
END;
ALTER TABLE grabs ADD COLUMN hand TEXT NOT NULL DEFAULT '';
CREATE TRIGGER grabs_state_ins BEFORE INSERT ON grabs
WHEN NEW.state NOT IN ('downloading', 'checking', 'review', 'done', 'rejected', 'failed')
  OR (NEW.hand <> '' AND substr(NEW.hand, 1, 11) <> 'pack_short:' AND substr(NEW.hand, 1, 10) <> 'pack_hand:')
BEGIN
  SELECT RAISE(ABORT, 'grabs: no such state');
END;
CREATE TRIGGER grabs_state_upd BEFORE UPDATE OF state, hand ON grabs
WHEN NEW.state NOT IN ('downloading', 'checking', 'review', 'done', 'rejected', 'failed')
  OR (NEW.hand <> '' AND substr(NEW.hand, 1, 11) <> 'pack_short:' AND substr(NEW.hand, 1, 10) <> 'pack_hand:')
BEGIN
  SELECT RAISE(ABORT, 'grabs: no such state');
END;
