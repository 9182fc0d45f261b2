// Last in the page: everything above is declared, so the shell starts.
start();
