# Console tests of the account routes (none yet).
