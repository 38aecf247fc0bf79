-- source_paths_path: the places of a file looked up by its path.
CREATE INDEX source_paths_path ON source_paths(path);
