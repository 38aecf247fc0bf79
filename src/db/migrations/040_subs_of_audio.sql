-- subs_of_audio: an external subtitle file made for one audio stream of the source that is
-- not the language's main speech (a commentary, or any other use): that stream's index and
-- its title. NULL: the language's own subtitles.
ALTER TABLE external_subs ADD COLUMN audio INTEGER;
ALTER TABLE external_subs ADD COLUMN title TEXT;
