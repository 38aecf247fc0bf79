-- device_ip: the client address from which a device asked for its pairing code.
ALTER TABLE devices ADD COLUMN ip TEXT NOT NULL DEFAULT '';
