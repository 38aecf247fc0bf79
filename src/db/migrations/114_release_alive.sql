-- release_alive: the alive element leads every stored rank (0: fewer than three sources).
UPDATE releases SET rank = '[' || (CASE WHEN seeders BETWEEN 0 AND 2 THEN 0 ELSE 1 END) || ',' || substr(rank, 2)
  WHERE rank <> '[]';
