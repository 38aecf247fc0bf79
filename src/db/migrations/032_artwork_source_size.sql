-- artwork_source_size: the source's own resolution, which the stored picture may be smaller than.
ALTER TABLE artwork ADD COLUMN src_w INTEGER;
ALTER TABLE artwork ADD COLUMN src_h INTEGER;
