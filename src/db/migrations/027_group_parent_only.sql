-- group_parent_only: a sub-collection is told by its parent_id alone; the rows that placed a
-- collection inside another go.
DELETE FROM group_items WHERE item_type = 'group';
