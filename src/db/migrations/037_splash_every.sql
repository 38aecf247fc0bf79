-- splash_every: works.splash holds NULL (TMDB's backdrops) or 'frames' (the slideshow); any
-- other value written to it is refused.
CREATE TRIGGER works_splash_frames BEFORE UPDATE OF splash ON works
WHEN NEW.splash IS NOT NULL AND NEW.splash != 'frames'
BEGIN
  SELECT RAISE(ABORT, 'works.splash: not a slideshow');
END;
