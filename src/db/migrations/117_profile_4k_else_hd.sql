-- profile_4k_else_hd: which encoding profile applies where another than "default" is chosen:
-- scope "type" keyed by a media kind (movie, episode, extra), scope "media" keyed by the media
-- id in decimal. A media's own row wins over its kind's.
CREATE TABLE ladder_overrides (
  scope TEXT NOT NULL CHECK (scope IN ('type', 'media')),
  key TEXT NOT NULL,
  profile TEXT NOT NULL,
  PRIMARY KEY (scope, key)
);
