-- chapter_names: the names given to a media's chapters, as JSON.
ALTER TABLE media ADD COLUMN chapter_names TEXT;
