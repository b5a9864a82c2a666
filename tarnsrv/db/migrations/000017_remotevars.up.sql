ALTER TABLE remote ADD COLUMN statevars json NOT NULL DEFAULT '{}';
