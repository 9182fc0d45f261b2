// The account view: the clinic's keys, the enable switch, save with the login test, the connection
// test, and the signers card below the keys.
