-- scene_marks: the scene changes, black stretches and silences measured in a media, as JSON.
ALTER TABLE media ADD COLUMN scene_marks TEXT;
