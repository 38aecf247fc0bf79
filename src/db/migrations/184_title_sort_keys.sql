-- title_sort_keys: each title's sort key (the order of the UNICODE collation as plain bytes,
-- db::SortKey), kept by triggers, so that browsing sorts thousands of titles without
-- collating at query time; and the playable works by kind, so that a browse list reads
-- only those rows.
ALTER TABLE works ADD COLUMN sort_key BLOB;
ALTER TABLE localized ADD COLUMN sort_key BLOB;
UPDATE works SET sort_key = sortkey(original_title);
UPDATE localized SET sort_key = sortkey(title);

CREATE TRIGGER works_sort_key_made AFTER INSERT ON works BEGIN
  UPDATE works SET sort_key = sortkey(NEW.original_title) WHERE id = NEW.id;
END;
CREATE TRIGGER works_sort_key_changed AFTER UPDATE OF original_title ON works BEGIN
  UPDATE works SET sort_key = sortkey(NEW.original_title) WHERE id = NEW.id;
END;
CREATE TRIGGER localized_sort_key_made AFTER INSERT ON localized BEGIN
  UPDATE localized SET sort_key = sortkey(NEW.title) WHERE work_id = NEW.work_id AND lang = NEW.lang;
END;
CREATE TRIGGER localized_sort_key_changed AFTER UPDATE OF title ON localized BEGIN
  UPDATE localized SET sort_key = sortkey(NEW.title) WHERE work_id = NEW.work_id AND lang = NEW.lang;
END;

CREATE INDEX works_playable_kind ON works(kind) WHERE playable = 1;
