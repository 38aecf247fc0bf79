-- sub_lang_named: the administrator named an external subtitle's language; scans keep it.
ALTER TABLE external_subs ADD COLUMN lang_named INTEGER NOT NULL DEFAULT 0;
