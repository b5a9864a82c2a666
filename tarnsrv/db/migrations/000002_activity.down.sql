DROP TABLE activity;

ALTER TABLE client DROP COLUMN clientopts;
