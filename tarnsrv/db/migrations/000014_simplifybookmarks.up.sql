DROP TABLE bookmark_cmd;

ALTER TABLE line DROP COLUMN bookmarked;
