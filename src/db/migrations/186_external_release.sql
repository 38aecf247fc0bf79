-- external_subs.release: the release an OpenSubtitles file was made for, or the model that made
-- a file; matched: how a download was found ("hash" for this very file, "id" for the title).
ALTER TABLE external_subs ADD COLUMN release TEXT;
ALTER TABLE external_subs ADD COLUMN matched TEXT;
