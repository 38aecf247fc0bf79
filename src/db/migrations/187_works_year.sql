-- works_year: the playable titles by kind and year, so that the collections held by a range of
-- years read the titles of those years rather than every title of the kind.
CREATE INDEX works_playable_kind_year ON works(kind, year) WHERE playable = 1;
