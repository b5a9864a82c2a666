ALTER TABLE cmd ADD COLUMN screenid varchar(36) NOT NULL DEFAULT '';

UPDATE cmd
SET screenid = COALESCE((SELECT l.screenid FROM line l WHERE l.cmdid = cmd.cmdid), '');
