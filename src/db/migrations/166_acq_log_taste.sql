-- acq_log_taste: the old kind "taste" is no longer written; its entries go.
DELETE FROM acq_log WHERE kind = 'taste';
