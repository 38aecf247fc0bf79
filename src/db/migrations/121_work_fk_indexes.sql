-- work_fk_indexes: the rows that point at a work or a file, for their lookups and cascades.
CREATE INDEX works_parent ON works(parent_id) WHERE parent_id IS NOT NULL;
CREATE INDEX slots_episode ON slots(episode_id);
CREATE INDEX slots_copy ON slots(copy);
CREATE INDEX placements_copy ON placements(copy);
