-- image_owner_indexes: the pictures of one owner by kind.
CREATE INDEX artwork_owner ON artwork(owner, owner_id, kind);
