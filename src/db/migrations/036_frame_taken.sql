-- frame_taken: what a picture taken from a film was taken from: 'source' (the file itself)
-- or a rendition's size such as '3840x2160'.
ALTER TABLE artwork ADD COLUMN taken TEXT;
