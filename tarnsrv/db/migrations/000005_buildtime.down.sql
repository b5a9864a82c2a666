ALTER TABLE activity DROP COLUMN buildtime;
ALTER TABLE activity DROP COLUMN osrelease;
