ALTER TABLE remote DROP COLUMN statevars;
