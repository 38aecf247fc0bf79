-- media_parts: the files of one copy of a slot in part order.
CREATE INDEX placements_slot ON placements(slot_id, copy, part);
