ALTER TABLE line ADD COLUMN renderer varchar(50) NOT NULL DEFAULT '';
