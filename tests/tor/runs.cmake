vp_tor_test(brume brume)
