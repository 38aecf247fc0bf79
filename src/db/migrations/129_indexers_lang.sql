-- indexers_lang: the language of an indexer's releases as a base code.
ALTER TABLE indexers ADD COLUMN lang TEXT NOT NULL DEFAULT '';
