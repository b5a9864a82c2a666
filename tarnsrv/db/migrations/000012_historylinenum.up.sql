ALTER TABLE history ADD COLUMN linenum int NOT NULL DEFAULT 0;

UPDATE history
SET linenum = COALESCE((SELECT l.linenum FROM line l WHERE l.lineid = history.lineid), 0);
