// Replaced as the proxy units land.
