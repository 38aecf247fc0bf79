-- pin_digits: the code of a profile, or of an account, that guards choosing it: its Argon2id
-- hash (NULL: no code).
ALTER TABLE users ADD COLUMN pin_hash TEXT;
