ALTER TABLE client DROP COLUMN openaiopts;
