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
  courierlite_gzip)

# Parsers that still share a translation unit with Asio coroutines: the
# fuzzing build leaves Asio out, so these are only replayed for now.
set(VP_FUZZ_REPLAY_ONLY_TARGETS
  socks5
  transport_args
  extorport
  proxy_socks)
