-- profiles: the encoding profiles, one row per saved version of a name (the highest is the one
-- in force), the body the profile's JSON. Renditions and media carry the label "name@version"
-- of the profile they were made or planned under; a rendition whose label is no longer the one
-- its media follows is obsolete: it still plays until an upgrade replaces it.
CREATE TABLE profiles (
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (name, version)
);
ALTER TABLE stems ADD COLUMN obsolete INTEGER NOT NULL DEFAULT 0;
CREATE INDEX stems_obsolete ON stems(media_id) WHERE obsolete = 1;
CREATE INDEX stems_profile ON stems(profile);
ALTER TABLE media ADD COLUMN profile TEXT;
