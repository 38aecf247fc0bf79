-- releases_one_numbering: a series' releases are kept in one numbering only, the one its
-- acquisitions use, else TMDB's.
DELETE FROM releases WHERE grab_id IS NULL AND numbering NOT IN ('', 'aired', 'absolute')
  AND numbering <> COALESCE((SELECT w.acq_order FROM works w WHERE w.id = releases.work_id), '');
