-- jellyfin_hints: what a Jellyfin server knows of a file, kept for the identify job: the path as
-- this server sees it and a JSON hint.
CREATE TABLE jellyfin_hints (
  path TEXT PRIMARY KEY,
  hint TEXT NOT NULL
);
