-- source_device: reserved for the device a source folder was on; nothing writes it.
ALTER TABLE sources ADD COLUMN device INTEGER;
