-- layouts_imported: when a series' TMDB episode groups were last imported (NULL: never).
ALTER TABLE works ADD COLUMN layouts_at INTEGER;
