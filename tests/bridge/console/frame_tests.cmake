# Console tests of the frame routes (none yet).
