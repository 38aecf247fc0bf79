-- media_ident_pending: the files whose identification is still to come, counted each minute
-- while an import from Jellyfin waits for the library (and by its status card) without
-- reading every media row.
CREATE INDEX media_ident_pending ON media(id) WHERE ident_state = 'pending';
