ALTER TABLE line DROP COLUMN linestate;
