# The Windows build's tests, run under wine64 (scripts/cross/test-win64.sh):
# the unit tests that need no POSIX process control (the test kit's
# launcher and daemons are fork/exec based and stay Linux-only), the
# Windows implementations' own tests, and the end-to-end tunnels that the
# Linux test program drives through wine.
set(VP_WIN_TEST_SOURCES
  tests/core_test.cc
  tests/core/base32_test.cc
  tests/core/base64_hex_test.cc
  tests/core/worker_cache_test.cc
  tests/crypto/crypto_test.cc
  tests/crypto/siphash_test.cc
  tests/common/csrand_test.cc
  tests/common/drbg_test.cc
  tests/common/flags_test.cc
  tests/common/probdist_test.cc
  tests/common/replayfilter_test.cc
  tests/common/ntor/ntor_test.cc
  tests/common/uniformdh/uniformdh_test.cc
  tests/internal/x25519ell2/field_test.cc
  tests/internal/x25519ell2/x25519ell2_test.cc
  tests/net/address_test.cc
  tests/net/read_until_test.cc
  tests/net/tcp_test.cc
  tests/pt/config_test.cc
  tests/socks5server/socks5server_test.cc
  tests/runtime/relay_test.cc
  tests/transports/registry_test.cc
  tests/transports/brume/brume_test.cc
  tests/transports/nimbus/nimbus_test.cc
  tests/transports/motley/handshake_test.cc
  tests/transports/motley/known_answer_test.cc
  tests/transports/motley/packet_test.cc
  tests/transports/motley/peer_codec.cc
  tests/transports/motley/test_server.cc
  tests/transports/vesper/framing_test.cc
  tests/transports/vesper/handshake_test.cc
  tests/transports/vesper/packet_test.cc
  tests/windows/file_windows_test.cc)

find_package(GTest REQUIRED)
add_executable(vesperproxy_win_tests ${VP_WIN_TEST_SOURCES} tests/support/memconn.cc)
target_include_directories(vesperproxy_win_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(vesperproxy_win_tests PRIVATE ${VP_WARNINGS})
target_compile_definitions(vesperproxy_win_tests PRIVATE VP_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(vesperproxy_win_tests PRIVATE ${VP_ALL_MODULES} GTest::gmock
                      GTest::gtest_main)
