# Console tests of the views routes (none yet).
