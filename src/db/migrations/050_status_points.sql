-- status_points: the sampled history of the machine and the server, one row per point of each
-- tier (res = seconds one point covers, t = its end in Unix seconds).
CREATE TABLE status_points (
  res INTEGER NOT NULL,
  t INTEGER NOT NULL,
  cpu REAL NOT NULL,
  cpu_self REAL NOT NULL,
  gpu REAL NOT NULL,
  up REAL NOT NULL,
  mem INTEGER NOT NULL,
  mem_self INTEGER NOT NULL,
  viewers INTEGER NOT NULL,
  live INTEGER NOT NULL,
  jobs INTEGER NOT NULL,
  PRIMARY KEY (res, t)
) WITHOUT ROWID;
