// The bridge's identity files, the certificate and the client arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "net/address.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "support/run.h"
#include "transports/vesper/vesper_test_util.h"

namespace vp::transports::vesper {
namespace {

using vp::testing::FileText;

using vp::testing::ScratchDir;

// Replaces whatever the file held. The stream's destructor flushes and closes it, so the text is
// on disk before a factory is started on the directory.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The mask keeps the nine permission bits and drops the file type. If stat fails, the test is
// marked as failed and the zeroed struct gives mode 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The length counts digits, two to a byte, so a 20-byte value needs len 40. It also rejects the
// empty string, which the character search alone would accept.
bool IsLowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Values are plain C strings, so callers holding a std::string pass c_str(), and the pairs are
// added in the order written.
vp::Args ArgsOf(std::initializer_list<std::pair<const char*, const char*>> kv) {
  vp::Args a;
  for (auto [k, v] : kv) a.Add(k, v);
  return a;
}

Result<std::shared_ptr<ServerFactory>> NewFactory(const ScratchDir& d, const vp::Args& a = {}) {
  return ServerFactory::New(NewTransport(), d.Path(), a);
}

// Compared byte for byte with the start of the bridge line file, closing blank line included, so a
// change to the generated header must be made here too.
const char* bridge_header =
    "# vesper torrc client bridge line\n"
    "#\n"
    "# This file is an automatically generated bridge line based on\n"
    "# the current vesperproxy configuration.  EDITING IT WILL HAVE\n"
    "# NO EFFECT.\n"
    "#\n"
    "# Before distributing this Bridge, edit the placeholder fields\n"
    "# to contain the actual values:\n"
    "#  <IP ADDRESS>  - The public IP address of your vesper bridge.\n"
    "#  <PORT>        - The TCP/IP port of your vesper bridge.\n"
    "#  <FINGERPRINT> - The bridge's fingerprint.\n"
    "\n";

TEST(VesperState, FirstStartCreatesTheFilesAndASecondKeepsTheIdentity) {
  ScratchDir d;
  auto f = NewFactory(d);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::string state_path = d.Join("vesper_state.json"), line_path = d.Join("vesper_bridgeline.txt");
  EXPECT_EQ(ModeOf(state_path), 0600u);
  EXPECT_EQ(ModeOf(line_path), 0600u);

  std::string text = FileText(state_path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  auto v = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node-id", "private-key", "public-key", "drbg-seed",
                                            "iat-mode"}));
  EXPECT_TRUE(IsLowerHex(std::string(v["node-id"].as_string()), 40));
  EXPECT_TRUE(IsLowerHex(std::string(v["private-key"].as_string()), 64));
  EXPECT_TRUE(IsLowerHex(std::string(v["public-key"].as_string()), 64));
  EXPECT_TRUE(IsLowerHex(std::string(v["drbg-seed"].as_string()), 48));
  EXPECT_EQ(v["iat-mode"].as_int64(), 0);
  EXPECT_EQ(std::string(v["public-key"].as_string()), (*f)->State().identity_key.Public().Hex());

  std::string cert = (*f)->State().cert.String();
  EXPECT_EQ(cert.size(), 70u);
  EXPECT_EQ(FileText(line_path),
            std::string(bridge_header) +
                "Bridge vesper <IP ADDRESS>:<PORT> <FINGERPRINT> cert=" + cert + " iat-mode=0\n");
  auto published = (*f)->Args();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->Get("cert"), cert);
  EXPECT_EQ(published->Get("iat-mode"), "0");

  // The certificate carries the node ID and the identity key.
  auto back = ServerCertFromString(cert);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->NodeId().Hex(), std::string(v["node-id"].as_string()));
  EXPECT_EQ(back->PublicKey().Hex(), std::string(v["public-key"].as_string()));

  auto again = NewFactory(d);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->State().cert.String(), cert);
  EXPECT_EQ((*again)->CloseDelay(), (*f)->CloseDelay());
  EXPECT_EQ(FileText(state_path), text);
  EXPECT_EQ((*f)->CloseDelay(), CloseDelayOf((*f)->State().drbg_seed));
  EXPECT_GE((*f)->CloseDelay(), 0);
  EXPECT_LT((*f)->CloseDelay(), 60);
}

TEST(VesperState, IatModeOptionOverridesAndIsKept) {
  ScratchDir d;
  auto first = NewFactory(d);
  ASSERT_TRUE(first.has_value());
  auto f = NewFactory(d, ArgsOf({{"iat-mode", "1"}}));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->State().cert.String(), (*first)->State().cert.String());
  EXPECT_EQ((*f)->Args()->Get("iat-mode"), "1");
  EXPECT_NE(FileText(d.Join("vesper_state.json")).find("\"iat-mode\":1"), std::string::npos);
  EXPECT_NE(FileText(d.Join("vesper_bridgeline.txt")).find(" iat-mode=1\n"), std::string::npos);
}

TEST(VesperState, IdentityFromOptions) {
  ScratchDir d;
  auto options =
      ArgsOf({{"node-id", "00112233445566778899aabbccddeeff00112233"},
              {"private-key", "a8abd1e6c7e2ab1e5f0e3f1e6a5d4c3b2a190807060504030201000f0e0d0c0b"},
              {"drbg-seed", "000102030405060708090a0b0c0d0e0f1011121314151617"}});
  auto f = NewFactory(d, options);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  auto v = boost::json::parse(FileText(d.Join("vesper_state.json"))).as_object();
  EXPECT_EQ(v["public-key"].as_string(), "");
  EXPECT_EQ(v["node-id"].as_string(), "00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ((*f)->State().node_id.Hex(), "00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ((*f)->State().drbg_seed.Hex(), "000102030405060708090a0b0c0d0e0f1011121314151617");
}

TEST(VesperState, LoadingErrors) {
  struct Case {
    vp::Args options;
    std::string state_file;  // written before the start when not empty
    std::string error;       // the full text; "{path}" stands for the state file's path
  };
  const std::string nid = "00112233445566778899aabbccddeeff00112233";
  const std::string seed = "000102030405060708090a0b0c0d0e0f1011121314151617";
  const std::string key = "a8abd1e6c7e2ab1e5f0e3f1e6a5d4c3b2a190807060504030201000f0e0d0c0b";
  auto good_state = [&](const std::string& iat) {
    return "{\"node-id\":\"" + nid + "\",\"private-key\":\"" + key +
           "\",\"public-key\":\"\",\"drbg-seed\":\"" + seed + "\",\"iat-mode\":" + iat + "}";
  };
  const Case cases[] = {
      {ArgsOf({{"private-key", key.c_str()}, {"node-id", nid.c_str()}}), "",
       "missing argument 'drbg-seed'"},
      {ArgsOf({{"private-key", key.c_str()}}), "", "missing argument 'node-id'"},
      {ArgsOf({{"node-id", nid.c_str()}}), "", "missing argument 'private-key'"},
      {ArgsOf({{"drbg-seed", seed.c_str()}}), "", "missing argument 'private-key'"},
      {ArgsOf({{"iat-mode", "x"}}), "", "malformed iat-mode 'x'"},
      {ArgsOf({{"iat-mode", "7"}}), "", "invalid iat-mode '7'"},
      {{}, good_state("3"), "invalid iat-mode '3'"},
      {ArgsOf({{"private-key", key.c_str()}, {"node-id", "0011"}, {"drbg-seed", seed.c_str()}}), "",
       "ntor: Invalid NodeId length: 2"},
      {ArgsOf({{"private-key", key.c_str()}, {"node-id", nid.c_str()}, {"drbg-seed", "0001"}}), "",
       "invalid seed length: 2"},
      {{}, "a directory", "read {path}: is a directory"},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    if (c.state_file == "a directory") {
      std::filesystem::create_directory(d.Join("vesper_state.json"));
    } else if (!c.state_file.empty()) {
      Spit(d.Join("vesper_state.json"), c.state_file);
    }
    auto f = NewFactory(d, c.options);
    ASSERT_FALSE(f.has_value()) << c.error;
    std::string want = c.error;
    if (auto at = want.find("{path}"); at != std::string::npos) {
      want.replace(at, 6, d.Join("vesper_state.json"));
    }
    EXPECT_EQ(f.error().Message(), want);
  }
}

// A damaged state file is reported and left as it is: the identity in it is
// not replaced by a new one.
TEST(VesperState, CorruptStateFileIsReportedAndKept) {
  ScratchDir good;
  ASSERT_TRUE(NewFactory(good).has_value());
  std::string whole = FileText(good.Join("vesper_state.json"));
  for (std::string text : {std::string("not json"), whole.substr(0, whole.size() / 2),
                           std::string(""), std::string("[1,2]")}) {
    ScratchDir d;
    Spit(d.Join("vesper_state.json"), text);
    auto f = NewFactory(d);
    ASSERT_FALSE(f.has_value()) << text;
    std::string prefix = "failed to load statefile '" + d.Join("vesper_state.json") + "': ";
    EXPECT_EQ(f.error().Message().substr(0, prefix.size()), prefix) << f.error().Message();
    EXPECT_GT(f.error().Message().size(), prefix.size());
    EXPECT_EQ(FileText(d.Join("vesper_state.json")), text);
  }
}

TEST(VesperCert, TextForms) {
  ScratchDir d;
  auto f = NewFactory(d);
  ASSERT_TRUE(f.has_value());
  std::string cert = (*f)->State().cert.String();
  // Two padding characters are what standard base64 would add to 52 bytes, but the certificate's
  // text form is unpadded and refuses them.
  auto with_pad = ServerCertFromString(cert + "==");
  ASSERT_FALSE(with_pad.has_value());
  EXPECT_EQ(with_pad.error().Message().rfind("failed to decode cert: ", 0), 0u)
      << with_pad.error().Message();
  // Cutting the text to 66 characters leaves valid base64: 16 groups of four plus two characters
  // decode to 16 * 3 + 1 = 49 bytes. Decoding therefore succeeds and the length check is what
  // fails.
  auto short_cert = ServerCertFromString(cert.substr(0, 66));
  ASSERT_FALSE(short_cert.has_value());
  EXPECT_EQ(short_cert.error().Message(), "cert length 49 is invalid");
}

TEST(VesperClientArgs, ParseRules) {
  ScratchDir d;
  auto f = NewFactory(d);
  ASSERT_TRUE(f.has_value());
  std::string cert = (*f)->State().cert.String();
  std::string nid = (*f)->State().node_id.Hex(), pub = (*f)->State().identity_key.Public().Hex();
  struct Case {
    vp::Args args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {ArgsOf({{"cert", cert.c_str()}, {"iat-mode", "0"}}), ""},
      {ArgsOf({{"node-id", nid.c_str()}, {"public-key", pub.c_str()}, {"iat-mode", "2"}}), ""},
      {ArgsOf({{"iat-mode", "0"}}), "missing argument 'cert'"},
      {ArgsOf({{"node-id", nid.c_str()}, {"iat-mode", "0"}}), "missing argument 'public-key'"},
      {ArgsOf({{"cert", cert.c_str()}}), "missing argument 'iat-mode'"},
      {ArgsOf({{"cert", cert.c_str()}, {"iat-mode", "3"}}), "invalid iat-mode '3'"},
      {ArgsOf({{"cert", cert.c_str()}, {"iat-mode", "abc"}}), "invalid iat-mode 'abc'"},
      {ArgsOf({{"cert", cert.c_str()}, {"iat-mode", "-1"}}), "invalid iat-mode '-1'"},
      {ArgsOf({{"node-id", "abc"}, {"public-key", pub.c_str()}, {"iat-mode", "0"}}), ""},
  };
  ClientFactory cf(NewTransport());
  for (const auto& c : cases) {
    auto r = cf.ParseArgs(c.args);
    if (c.error.empty() && c.args.Get("node-id") != std::optional<std::string>("abc")) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      auto a = std::dynamic_pointer_cast<const ClientArgs>(*r);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->node_id.Hex(), nid);
      EXPECT_EQ(a->public_key.Hex(), pub);
      EXPECT_TRUE(a->session_key.HasElligator());
    } else if (c.error.empty()) {
      EXPECT_FALSE(r.has_value());  // the hex decoder's own error
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(VesperClientArgs, DialRefusesForeignArguments) {
  struct Foreign : base::ParsedArgs {};
  ClientFactory cf(NewTransport());
  bool dialled = false;
  net::DialFunc dial = [&](std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    dialled = true;
    co_return Fail("unreachable");
  };
  auto r = vp::testing::RunCo(cf.Dial("tcp", "127.0.0.1:1", dial, std::make_shared<Foreign>()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid argument type for args");
  EXPECT_FALSE(dialled);
  EXPECT_EQ(cf.Transport()->Name(), "vesper");
}

}  // namespace
}  // namespace vp::transports::vesper

namespace vp::transports::vesper {
namespace {

// -vesper-distBias reaches vesper as a transport option, and both of the
// transport's factories build every table of their connections with it.
TEST(VesperDistBias, TransportOptionSelectsBiasedTables) {
  for (bool biased : {false, true}) {
    SCOPED_TRACE(biased);
    vp::testing::RunCo([](bool biased) -> asio::awaitable<void> {
      ScratchDir dir;
      auto t = NewTransport({.dist_bias = biased});
      auto sf = t->ServerFactory(dir.Path(), std::nullopt);
      CO_ASSERT(sf.has_value());
      auto* bridge = dynamic_cast<const ServerFactory*>(sf->get());
      CO_ASSERT(bridge != nullptr);
      const auto want = common::probdist::WeightedDist(bridge->State().drbg_seed, 0, 1448,
                                                       biased ? common::probdist::Bias::kBiased
                                                              : common::probdist::Bias::kNone)
                            .Snapshot();

      auto ex = co_await asio::this_coro::executor;
      auto ln = std::shared_ptr<net::Listener>(
          *net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0")));
      auto server_weights = std::make_shared<std::vector<double>>();
      asio::co_spawn(
          ex,
          [](std::shared_ptr<net::Listener> ln, base::ServerFactoryPtr f,
             std::shared_ptr<std::vector<double>> got) -> asio::awaitable<void> {
            auto c = co_await ln->Accept();
            if (!c) co_return;
            auto v = co_await f->WrapConn(*c);
            if (!v) co_return;
            *got = dynamic_cast<Conn&>(**v).LenDist().Snapshot().weights;
            const uint8_t hi[] = {'h', 'i'};
            (void)co_await (*v)->Write(hi);
            uint8_t sink[64];
            while (co_await (*v)->Read(sink)) {
            }
            (*v)->Close();
          }(ln, *sf, server_weights),
          asio::detached);

      auto cf = t->ClientFactory(dir.Path());
      CO_ASSERT(cf.has_value());
      auto parsed = (*cf)->ParseArgs(testutil::ClientArgsFor(*bridge, kIatNone));
      CO_ASSERT(parsed.has_value());
      auto conn = co_await (*cf)->Dial("tcp", ln->Addr(), net::DirectDialer(), *parsed);
      CO_ASSERT(conn.has_value());
      CO_ASSERT((*conn)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5)).has_value());
      uint8_t buf[8];
      CO_ASSERT((co_await (*conn)->Read(buf)).has_value());
      // The bridge's seed packet has re-shaped the client's table.
      EXPECT_EQ(dynamic_cast<Conn&>(**conn).LenDist().Snapshot().weights, want.weights);
      EXPECT_EQ(*server_weights, want.weights);
      (*conn)->Close();
      ln->Close();
    }(biased));
  }
}

}  // namespace
}  // namespace vp::transports::vesper
