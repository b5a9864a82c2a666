ALTER TABLE activity ADD COLUMN buildtime varchar(20) NOT NULL DEFAULT '-';
ALTER TABLE activity ADD COLUMN osrelease varchar(20) NOT NULL DEFAULT '-';
