# Console tests of the host routes routes (none yet).
