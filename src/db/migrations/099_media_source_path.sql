-- media_source_path: the media of a source, found by their recorded place.
CREATE INDEX media_source_path ON media(source_id, rel_path);
