DROP TABLE screenupdate;

ALTER TABLE screen DROP COLUMN webshareopts;
