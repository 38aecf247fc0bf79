-- jellyfin: which local user each Jellyfin user of a server became in an earlier import.
CREATE TABLE jellyfin_links (
  server_id TEXT NOT NULL,
  jellyfin_user TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (server_id, jellyfin_user)
);
CREATE INDEX jellyfin_links_user ON jellyfin_links(user_id);
