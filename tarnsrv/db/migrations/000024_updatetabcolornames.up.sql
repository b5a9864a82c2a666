UPDATE screen
SET screenopts = json_set(screenopts, '$.tabcolor', 'default')
WHERE json_extract(screenopts, '$.tabcolor') IN ('black', 'magenta');
