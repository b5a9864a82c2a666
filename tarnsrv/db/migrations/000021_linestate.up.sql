ALTER TABLE line ADD COLUMN linestate json NOT NULL DEFAULT '{}';
