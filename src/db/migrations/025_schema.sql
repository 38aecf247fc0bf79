-- The base schema. Each table joins here with the code that owns it.

-- One JSON value per key: records, lists, numbers and strings, written compact.
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
