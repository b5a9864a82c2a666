DROP TABLE webptypos;

DROP INDEX idx_screenupdate_ids;
