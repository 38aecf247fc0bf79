-- indexes: the ended jobs by state and time (the purge and the recent list); the collections
-- that hold one title.
CREATE INDEX jobs_finished ON jobs(state, finished_at);
CREATE INDEX group_items_item ON group_items(item_type, item_id);
