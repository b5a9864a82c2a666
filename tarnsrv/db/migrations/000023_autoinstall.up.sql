UPDATE remote SET autoinstall = 1;
