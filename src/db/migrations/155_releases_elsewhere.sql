-- releases_elsewhere: releases kept under a target other than what they hold go; found
-- again, they are routed where they belong.
DELETE FROM releases WHERE state = 'found' AND grab_id IS NULL AND EXISTS (
  SELECT 1 FROM json_each(releases.refused)
  WHERE json_extract(json_each.value, '$.code') IN ('pack', 'not_pack', 'season', 'episode'));
