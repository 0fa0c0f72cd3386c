// Replaced as the library units land.
