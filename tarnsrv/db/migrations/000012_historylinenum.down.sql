ALTER TABLE history DROP COLUMN linenum;
