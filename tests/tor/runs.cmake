# One bridge and client per run, all in one network; each run checks
# bootstrap, a 1 MiB fetch and the transport processes' orderly end when Tor
# stops.
vp_tor_test(brume brume)
vp_tor_test(nimbus nimbus)
# Tor escapes ';' inside a value it passes in the SOCKS5 username.
vp_tor_test(vesper_iat0 vesper --server-options iat-mode=0 --extra-bridge-args "note=a%3Bb%3Bc")
# Tor killed outright: the client's transport must still go within a second or so.
vp_tor_test(vesper_iat1 vesper --server-options iat-mode=1 --client-stop kill)
# With two more clients whose transports fail: their reasons and the
# bridge's STATUS summary must reach the tors' own logs.
vp_tor_test(vesper_iat2 vesper --server-options iat-mode=2 --messages)
# The client's Tor set to reach the bridge through a SOCKS5 proxy daemon: Tor
# hands the program TOR_PT_PROXY and every bridge connection goes through it.
vp_tor_test(brume_socks5_proxy brume --socks5-proxy)
