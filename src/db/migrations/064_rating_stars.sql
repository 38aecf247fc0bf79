-- rating_stars: ratings are stars from 1 to 5. A collection condition on "rating" holding a
-- number of the old ten-point scale takes the nearest whole number to its half, kept between
-- 1 and 5; the other conditions stay as they are, in their order.
UPDATE groups SET rules = (
  SELECT json_object('all', json_group_array(
    CASE
      WHEN json_extract(c.value, '$.field') = 'rating' AND json_type(c.value, '$.value') IN ('integer', 'real')
        THEN json_set(c.value, '$.value',
                      MAX(1, MIN(5, CAST(ROUND(json_extract(c.value, '$.value') / 2.0) AS INTEGER))))
      ELSE json(c.value)
    END))
  FROM (SELECT value FROM json_each(groups.rules, '$.all') ORDER BY key) c)
WHERE json_valid(rules) AND json_type(rules, '$.all') = 'array'
  AND EXISTS (SELECT 1 FROM json_each(groups.rules, '$.all') e WHERE json_extract(e.value, '$.field') = 'rating');
