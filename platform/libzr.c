/* Stand-in for the second limits library: programs link it, nothing calls it. */
