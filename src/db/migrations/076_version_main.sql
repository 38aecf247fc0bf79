-- version_main: a cut's main version, at most one.
ALTER TABLE versions ADD COLUMN main INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX versions_main ON versions(cut_id) WHERE main = 1;
