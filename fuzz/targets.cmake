# The fuzz targets, shared by the fuzzing build (CMakeLists.txt here) and the
# replay tests of the normal build (replay.cmake). Each name N is the file
# N_fuzz.cc with its seed corpus in corpus/N/.
set(VP_FUZZ_TARGETS
  vesper_framing
  vesper_packet
  motley_packet
  motley_tickets
  vesper_state
  encoding
  courierlite_gzip
  socks5
  transport_args
  extorport
  proxy_socks
  bind_address
  proxy_uri
  http_proxy_reply
  vesper_handshake
  nimbus_magic)
