-- splash_lead: 1 shows the title's backdrop a while before its slideshow's pictures.
ALTER TABLE works ADD COLUMN splash_lead INTEGER NOT NULL DEFAULT 0;
