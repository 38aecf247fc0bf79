-- lifetime: the counters of the server's whole life (records, totals, the first day), one row
-- per key.
CREATE TABLE lifetime (
  key TEXT PRIMARY KEY,
  value REAL NOT NULL DEFAULT 0,
  at INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
