-- media_delivery: how a media is served, given at its import from its source's mode.
ALTER TABLE media ADD COLUMN delivery TEXT NOT NULL DEFAULT 'encoded' CHECK (delivery IN ('encoded', 'direct'));
