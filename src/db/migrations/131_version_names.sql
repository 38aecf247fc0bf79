-- version_names: a version's own name.
ALTER TABLE versions ADD COLUMN name TEXT NOT NULL DEFAULT '';
