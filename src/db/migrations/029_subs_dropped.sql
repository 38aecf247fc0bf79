-- subs_dropped: subtitle tracks the administrator removed or replaced, which never come
-- back: "t" and the stream index for a track inside the source file, or an external file's key.
CREATE TABLE subs_dropped (
  fp TEXT NOT NULL,
  key TEXT NOT NULL,
  PRIMARY KEY (fp, key)
);
