UPDATE screen
SET sharemode = 'local', webshareopts = 'null';
