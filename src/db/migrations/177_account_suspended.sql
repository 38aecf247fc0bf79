-- account_suspended: a suspended account (and its profiles) cannot sign in; set and cleared by
-- the administrator's batch actions.
ALTER TABLE users ADD COLUMN suspended INTEGER NOT NULL DEFAULT 0;
