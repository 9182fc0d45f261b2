# Console tests of the mapping routes (none yet).
