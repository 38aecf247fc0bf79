-- account_fk_indexes: the rows that point at an account, for their lookups and cascades: an
-- account's profiles, its sign-in links, the invitations it made or used, its passkeys.
CREATE INDEX users_parent ON users(parent_id) WHERE parent_id IS NOT NULL;
CREATE INDEX invitations_user ON invitations(user_id) WHERE user_id IS NOT NULL;
CREATE INDEX invitations_used ON invitations(used_by) WHERE used_by IS NOT NULL;
CREATE INDEX invitations_creator ON invitations(created_by) WHERE created_by IS NOT NULL;
CREATE INDEX passkeys_user ON passkeys(user_id);
