-- What a job took from the language models, as JSON totals.
ALTER TABLE jobs ADD COLUMN usage TEXT;
