-- world_audience: the profiles a world is offered to: "all", "adults" or "kids".
ALTER TABLE groups ADD COLUMN world_audience TEXT NOT NULL DEFAULT 'all';
