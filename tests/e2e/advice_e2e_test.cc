// What the operator is told to do: Tor's own lines (SMETHOD-ERROR, the
// per-connection LOG warning) stay as they are, and the advice follows on a
// LOG line and a log line of its own. Each case compares whole lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/file.h"
#include "support/pt.h"

namespace vp::e2e {
namespace {

using namespace vp::testing;

constexpr std::string_view kDamaged =
    " is damaged: restore it from your backup; deleting it creates a new identity and every "
    "published bridge line stops working";

// The line after the first one holding `needle`, without its date and time.
std::string LineAfter(const std::string& log, const std::string& needle) {
  const size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = log.find('\n', at);
  if (start == std::string::npos) return "";
  const size_t end = log.find('\n', start + 1);
  const std::string line = log.substr(start + 1, end - start - 1);
  return line.size() > 20 ? line.substr(20) : line;
}

// A state file `contents` (none when empty) and ServerTransportOptions:
// what the bridge tells Tor about vesper before its DONE line.
struct BridgeCase {
  std::string name;
  std::string state_file;
  std::string options;
  std::string smethod_error;  // after "SMETHOD-ERROR vesper "
  std::string advice;         // after "vesper - "; "<state>" is the state file's path
};

TEST(Advice, BridgeSetupFailures) {
  const std::string good_state =
      "{\"node-id\":\"00112233445566778899aabbccddeeff00112233\",\"private-key\":\"" +
      std::string(64, '4') + "\",\"public-key\":\"\",\"drbg-seed\":\"" + std::string(48, '1') +
      "\",\"iat-mode\":";
  const std::vector<BridgeCase> cases = {
      {"iat_mode_option", "", "vesper:iat-mode=5", "invalid iat-mode '5'",
       "iat-mode must be 0, 1 or 2"},
      {"iat_mode_option_text", "", "vesper:iat-mode=x", "malformed iat-mode 'x'",
       "iat-mode must be 0, 1 or 2"},
      {"iat_mode_in_file", good_state + "3}", "", "invalid iat-mode '3'",
       "iat-mode in <state> must be 0, 1 or 2"},
      {"truncated_file", "{\"node-id\": \"0011", "",
       "failed to load statefile '<state>': incomplete JSON", "<state>" + std::string(kDamaged)},
      {"not_json", "}{", "", "failed to load statefile '<state>': syntax error",
       "<state>" + std::string(kDamaged)},
      {"short_key_in_file",
       "{\"node-id\":\"00112233445566778899aabbccddeeff00112233\",\"private-key\":\"0102030405\","
       "\"public-key\":\"\",\"drbg-seed\":\"" +
           std::string(48, '1') + "\",\"iat-mode\":0}",
       "", "ntor: Invalid Curve25519 private key length: 5", "<state>" + std::string(kDamaged)},
      {"short_key_in_options", "",
       "vesper:node-id=00112233445566778899aabbccddeeff00112233;vesper:private-key=0102030405;"
       "vesper:drbg-seed=" +
           std::string(48, '1'),
       "ntor: Invalid Curve25519 private key length: 5",
       "check node-id, private-key and drbg-seed in the transport's options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string state = dir.Join("bridge/vesper_state.json");
    if (!c.state_file.empty()) {
      ASSERT_EQ(::mkdir(dir.Join("bridge").c_str(), 0700), 0);
      dir.Write("bridge/vesper_state.json", c.state_file);
    }
    std::map<std::string, std::string> env = {{"TOR_PT_ORPORT", "127.0.0.1:9"}};
    if (!c.options.empty()) env["TOR_PT_SERVER_TRANSPORT_OPTIONS"] = c.options;
    auto bridge = StartBridge(dir, "vesper", env);
    ASSERT_TRUE(bridge.proc->Wait(5s).has_value());
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("<state>")) != std::string::npos;) s.replace(at, 7, state);
      return s;
    };
    const std::string advice = "vesper - " + fill(c.advice);
    EXPECT_EQ(bridge.proc->Stdout(), "VERSION 1\nSMETHOD-ERROR vesper " + fill(c.smethod_error) +
                                         "\nLOG SEVERITY=error MESSAGE=\"" + advice +
                                         "\"\nSMETHODS DONE\n");
    EXPECT_NE(bridge.Log().find("[ERROR]: " + advice + "\n"), std::string::npos) << bridge.Log();
    // Nothing replaced a broken identity.
    if (!c.state_file.empty()) {
      EXPECT_EQ(ReadWholeFile(state), c.state_file);
    }
  }
}

// Bridge line arguments Tor hands over per connection.
TEST(Advice, ClientBridgeLineArguments) {
  const std::string cert(70, 'A');
  struct Case {
    std::string args, message, advice;
  };
  const std::vector<Case> cases = {
      {"cert=" + cert.substr(0, 69) + ";iat-mode=0",
       "failed to decode cert: illegal base64 data at input byte 69",
       "cert= is 69 characters long here and must be 70: copy the bridge line again, whole"},
      {"cert=AA;iat-mode=0", "cert length 1 is invalid",
       "cert= is 2 characters long here and must be 70: copy the bridge line again, whole"},
      {"cert=" + cert + ";iatmode=0", "missing argument 'iat-mode'",
       "the bridge line needs iat-mode=0, 1 or 2 (vesper does not know 'iatmode')"},
      {"cert=" + cert + ";iat-mode=5", "invalid iat-mode '5'", "iat-mode must be 0, 1 or 2"},
      {"iat-mode=0", "missing argument 'cert'",
       "the bridge line needs cert=, the 70 characters the bridge published"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ScratchDir dir;
    auto client = StartClient(dir, "vesper");
    // The program's own last set-up line must not land between a failure
    // and its advice.
    ASSERT_TRUE(client.WaitForSetUpEnd()) << client.Log();
    EXPECT_EQ(TorSocks5Connect(client.AddrOf("CMETHOD", "vesper"), "127.0.0.1:9", c.args).reply, 1);
    const std::string prefix = "vesper([scrubbed]:9) - ";
    const std::string want = "LOG SEVERITY=warning MESSAGE=\"" + prefix +
                             "invalid bridge line arguments: " + c.message +
                             "\"\nLOG SEVERITY=warning MESSAGE=\"" + prefix + c.advice + "\"\n";
    EXPECT_TRUE(client.proc->WaitForStdout(want, 5s)) << client.proc->Stdout();
    ASSERT_TRUE(client.WaitForLog("[ERROR]: " + prefix + c.advice + "\n")) << client.Log();
    EXPECT_EQ(LineAfter(client.Log(), "[ERROR]: " + prefix + "invalid arguments: " + c.message),
              "[ERROR]: " + prefix + c.advice)
        << client.Log();
  }
}

// A bridge that closes without answering: the client's own log gives the
// reason Tor's log gives, on the line after the failure.
TEST(Advice, ClientLogExplainsAFailedHandshake) {
  ScratchDir dir;
  Closer bridge;
  auto client = StartClient(dir, "vesper");
  ASSERT_TRUE(client.WaitForSetUpEnd()) << client.Log();
  const std::string port = std::to_string(bridge.Port());
  EXPECT_NE(TorSocks5Connect(client.AddrOf("CMETHOD", "vesper"), bridge.Addr(),
                             "cert=" + std::string(70, 'A') + ";iat-mode=0")
                .reply,
            0);
  const std::string prefix = "[ERROR]: vesper([scrubbed]:" + port + ") - ";
  const std::string hint =
      "the bridge closed the connection without answering the handshake: wrong cert, wrong "
      "address or not a vesper bridge";
  ASSERT_TRUE(client.WaitForLog(prefix + hint + "\n")) << client.Log();
  EXPECT_EQ(LineAfter(client.Log(), prefix + "outgoing connection failed: "), prefix + hint)
      << client.Log();
}

TEST(Advice, PermissionDeniedNamesTheOwner) {
  const Error e = FileError("open", "/var/lib/tor/pt_state/vesper_state.json", EACCES);
  EXPECT_EQ(e.Message(), "open /var/lib/tor/pt_state/vesper_state.json: permission denied");
  const std::string user = ::geteuid() == 0 ? "root (uid 0)" : "";
  if (user.empty()) GTEST_SKIP() << "the wording names the user; checked as root";
  EXPECT_EQ(e.Advice(),
            "/var/lib/tor/pt_state/vesper_state.json and the directory it is in must belong to "
            "user root (uid 0), which this program runs as");
  EXPECT_EQ(FileError("open", "/x", ENOENT).Advice(), "");
}

}  // namespace
}  // namespace vp::e2e
