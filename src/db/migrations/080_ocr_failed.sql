-- ocr_failed: picture-subtitle readings that failed or were cancelled are dropped, to be queued anew.
DELETE FROM jobs WHERE kind = 'subocr' AND state IN ('failed', 'cancelled');
