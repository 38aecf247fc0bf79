-- image_owner_indexes: the pictures of one owner by kind.
CREATE INDEX artwork_owner ON artwork(owner, owner_id, kind);
-- The pictures that wait for their sizes, oldest first (the sweep of pictures coming).
CREATE INDEX artwork_pending ON artwork(created_at) WHERE state = 'pending';
