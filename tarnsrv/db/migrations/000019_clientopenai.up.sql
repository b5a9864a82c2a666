ALTER TABLE client ADD COLUMN openaiopts json NOT NULL DEFAULT '{}';
