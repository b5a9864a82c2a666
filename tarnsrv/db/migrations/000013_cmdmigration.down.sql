-- this migration cannot be reversed
SELECT cannot_migrate_down_from_this_version FROM client;
