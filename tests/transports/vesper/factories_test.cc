// The bridge's identity files, the certificate and the client arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "common/flags/flags.h"
#include "support/run.h"
#include "transports/vesper/vesper_test_util.h"

namespace vp::transports::vesper {
namespace {

using vp::testing::ScratchDir;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

bool isLowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

vp::Args argsOf(std::initializer_list<std::pair<const char*, const char*>> kv) {
  vp::Args a;
  for (auto [k, v] : kv) a.Add(k, v);
  return a;
}

Result<std::shared_ptr<vesperServerFactory>> newFactory(const ScratchDir& d,
                                                        const vp::Args& a = {}) {
  return vesperServerFactory::New(NewTransport(), d.Path(), a);
}

const char* bridgeHeader =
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
  auto f = newFactory(d);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::string statePath = d.Join("vesper_state.json"), linePath = d.Join("vesper_bridgeline.txt");
  EXPECT_EQ(modeOf(statePath), 0600u);
  EXPECT_EQ(modeOf(linePath), 0600u);

  std::string text = slurp(statePath);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  auto v = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node-id", "private-key", "public-key", "drbg-seed",
                                            "iat-mode"}));
  EXPECT_TRUE(isLowerHex(std::string(v["node-id"].as_string()), 40));
  EXPECT_TRUE(isLowerHex(std::string(v["private-key"].as_string()), 64));
  EXPECT_TRUE(isLowerHex(std::string(v["public-key"].as_string()), 64));
  EXPECT_TRUE(isLowerHex(std::string(v["drbg-seed"].as_string()), 48));
  EXPECT_EQ(v["iat-mode"].as_int64(), 0);
  EXPECT_EQ(std::string(v["public-key"].as_string()), (*f)->State().identityKey.Public().Hex());

  std::string cert = (*f)->State().cert.String();
  EXPECT_EQ(cert.size(), 70u);
  EXPECT_EQ(slurp(linePath), std::string(bridgeHeader) +
                                 "Bridge vesper <IP ADDRESS>:<PORT> <FINGERPRINT> cert=" + cert +
                                 " iat-mode=0\n");
  auto published = (*f)->Args();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->Get("cert"), cert);
  EXPECT_EQ(published->Get("iat-mode"), "0");

  // The certificate carries the node ID and the identity key.
  auto back = serverCertFromString(cert);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->NodeID().Hex(), std::string(v["node-id"].as_string()));
  EXPECT_EQ(back->PublicKey().Hex(), std::string(v["public-key"].as_string()));

  auto again = newFactory(d);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->State().cert.String(), cert);
  EXPECT_EQ((*again)->CloseDelay(), (*f)->CloseDelay());
  EXPECT_EQ(slurp(statePath), text);
  EXPECT_EQ((*f)->CloseDelay(), closeDelayOf((*f)->State().drbgSeed));
  EXPECT_GE((*f)->CloseDelay(), 0);
  EXPECT_LT((*f)->CloseDelay(), 60);
}

TEST(VesperState, IatModeOptionOverridesAndIsKept) {
  ScratchDir d;
  auto first = newFactory(d);
  ASSERT_TRUE(first.has_value());
  auto f = newFactory(d, argsOf({{"iat-mode", "1"}}));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->State().cert.String(), (*first)->State().cert.String());
  EXPECT_EQ((*f)->Args()->Get("iat-mode"), "1");
  EXPECT_NE(slurp(d.Join("vesper_state.json")).find("\"iat-mode\":1"), std::string::npos);
  EXPECT_NE(slurp(d.Join("vesper_bridgeline.txt")).find(" iat-mode=1\n"), std::string::npos);
}

TEST(VesperState, IdentityFromOptions) {
  ScratchDir d;
  auto options =
      argsOf({{"node-id", "00112233445566778899aabbccddeeff00112233"},
              {"private-key", "a8abd1e6c7e2ab1e5f0e3f1e6a5d4c3b2a190807060504030201000f0e0d0c0b"},
              {"drbg-seed", "000102030405060708090a0b0c0d0e0f1011121314151617"}});
  auto f = newFactory(d, options);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  auto v = boost::json::parse(slurp(d.Join("vesper_state.json"))).as_object();
  EXPECT_EQ(v["public-key"].as_string(), "");
  EXPECT_EQ(v["node-id"].as_string(), "00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ((*f)->State().nodeID.Hex(), "00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ((*f)->State().drbgSeed.Hex(), "000102030405060708090a0b0c0d0e0f1011121314151617");
}

TEST(VesperState, LoadingErrors) {
  struct Case {
    vp::Args options;
    std::string stateFile;  // written before the start when not empty
    std::string error;      // the full text; "{path}" stands for the state file's path
  };
  const std::string nid = "00112233445566778899aabbccddeeff00112233";
  const std::string seed = "000102030405060708090a0b0c0d0e0f1011121314151617";
  const std::string key = "a8abd1e6c7e2ab1e5f0e3f1e6a5d4c3b2a190807060504030201000f0e0d0c0b";
  auto goodState = [&](const std::string& iat) {
    return "{\"node-id\":\"" + nid + "\",\"private-key\":\"" + key +
           "\",\"public-key\":\"\",\"drbg-seed\":\"" + seed + "\",\"iat-mode\":" + iat + "}";
  };
  const Case cases[] = {
      {argsOf({{"private-key", key.c_str()}, {"node-id", nid.c_str()}}), "",
       "missing argument 'drbg-seed'"},
      {argsOf({{"private-key", key.c_str()}}), "", "missing argument 'node-id'"},
      {argsOf({{"node-id", nid.c_str()}}), "", "missing argument 'private-key'"},
      {argsOf({{"drbg-seed", seed.c_str()}}), "", "missing argument 'private-key'"},
      {argsOf({{"iat-mode", "x"}}), "", "malformed iat-mode 'x'"},
      {argsOf({{"iat-mode", "7"}}), "", "invalid iat-mode '7'"},
      {{}, goodState("3"), "invalid iat-mode '3'"},
      {argsOf({{"private-key", key.c_str()}, {"node-id", "0011"}, {"drbg-seed", seed.c_str()}}), "",
       "ntor: Invalid NodeID length: 2"},
      {argsOf({{"private-key", key.c_str()}, {"node-id", nid.c_str()}, {"drbg-seed", "0001"}}), "",
       "invalid seed length: 2"},
      {{}, "a directory", "read {path}: is a directory"},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    if (c.stateFile == "a directory") {
      std::filesystem::create_directory(d.Join("vesper_state.json"));
    } else if (!c.stateFile.empty()) {
      spit(d.Join("vesper_state.json"), c.stateFile);
    }
    auto f = newFactory(d, c.options);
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
  ASSERT_TRUE(newFactory(good).has_value());
  std::string whole = slurp(good.Join("vesper_state.json"));
  for (std::string text : {std::string("not json"), whole.substr(0, whole.size() / 2),
                           std::string(""), std::string("[1,2]")}) {
    ScratchDir d;
    spit(d.Join("vesper_state.json"), text);
    auto f = newFactory(d);
    ASSERT_FALSE(f.has_value()) << text;
    std::string prefix = "failed to load statefile '" + d.Join("vesper_state.json") + "': ";
    EXPECT_EQ(f.error().Message().substr(0, prefix.size()), prefix) << f.error().Message();
    EXPECT_GT(f.error().Message().size(), prefix.size());
    EXPECT_EQ(slurp(d.Join("vesper_state.json")), text);
  }
}

// A write that fails part-way (here the file size limit standing in for a
// full disk) leaves the old file whole and no temporary behind.
TEST(VesperState, FailedWriteKeepsTheOldFile) {
  ScratchDir d;
  std::string path = d.Join("vesper_state.json");
  ASSERT_TRUE(writeFileAtomic(path, "old contents", 0600).has_value());
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = writeFileAtomic(path, std::string(10000, 'x'), 0600);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(path), "old contents");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(d.Path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
}

TEST(VesperCert, TextForms) {
  ScratchDir d;
  auto f = newFactory(d);
  ASSERT_TRUE(f.has_value());
  std::string cert = (*f)->State().cert.String();
  auto withPad = serverCertFromString(cert + "==");
  ASSERT_FALSE(withPad.has_value());
  EXPECT_EQ(withPad.error().Message().rfind("failed to decode cert: ", 0), 0u)
      << withPad.error().Message();
  auto shortCert = serverCertFromString(cert.substr(0, 66));
  ASSERT_FALSE(shortCert.has_value());
  EXPECT_EQ(shortCert.error().Message(), "cert length 49 is invalid");
  EXPECT_EQ(base64Encode(std::vector<uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");  // RFC 4648 §10
  EXPECT_EQ(*base64Decode("Zm9vYmFy"), (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}));
  EXPECT_FALSE(base64Decode("Zm9v!mFy").has_value());
}

TEST(VesperClientArgs, ParseRules) {
  ScratchDir d;
  auto f = newFactory(d);
  ASSERT_TRUE(f.has_value());
  std::string cert = (*f)->State().cert.String();
  std::string nid = (*f)->State().nodeID.Hex(), pub = (*f)->State().identityKey.Public().Hex();
  struct Case {
    vp::Args args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {argsOf({{"cert", cert.c_str()}, {"iat-mode", "0"}}), ""},
      {argsOf({{"node-id", nid.c_str()}, {"public-key", pub.c_str()}, {"iat-mode", "2"}}), ""},
      {argsOf({{"iat-mode", "0"}}), "missing argument 'node-id'"},
      {argsOf({{"node-id", nid.c_str()}, {"iat-mode", "0"}}), "missing argument 'public-key'"},
      {argsOf({{"cert", cert.c_str()}}), "missing argument 'iat-mode'"},
      {argsOf({{"cert", cert.c_str()}, {"iat-mode", "3"}}), "invalid iat-mode '3'"},
      {argsOf({{"cert", cert.c_str()}, {"iat-mode", "abc"}}), "invalid iat-mode '0'"},
      {argsOf({{"cert", cert.c_str()}, {"iat-mode", "-1"}}), "invalid iat-mode '-1'"},
      {argsOf({{"node-id", "abc"}, {"public-key", pub.c_str()}, {"iat-mode", "0"}}), ""},
  };
  vesperClientFactory cf(NewTransport());
  for (const auto& c : cases) {
    auto r = cf.ParseArgs(c.args);
    if (c.error.empty() && c.args.Get("node-id") != std::optional<std::string>("abc")) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      auto a = std::dynamic_pointer_cast<const vesperClientArgs>(*r);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->nodeID.Hex(), nid);
      EXPECT_EQ(a->publicKey.Hex(), pub);
      EXPECT_TRUE(a->sessionKey.HasElligator());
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
  vesperClientFactory cf(NewTransport());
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

// -vesper-distBias is a program option, and it selects the biased weights for
// every table a connection builds.
TEST(VesperDistBias, FlagSelectsBiasedTables) {
  auto& cl = common::flags::CommandLine();
  ASSERT_TRUE(cl.Defined("vesper-distBias"));
  EXPECT_NE(cl.Usage("vesperproxy").find("Enable vesper using Motley style table generation"),
            std::string::npos);
  auto seed = *common::drbg::NewSeed();
  auto weightsOf = [&] {
    vesperConn c(nullptr, true, seed, seed, iatEnabled);
    return c.LenDist().Snapshot().weights;
  };
  common::probdist::WeightedDist plain(seed, 0, 1448, false), biased(seed, 0, 1448, true);

  ASSERT_EQ(cl.Parse({"-vesper-distBias"}).outcome, common::flags::FlagSet::Outcome::Parsed);
  EXPECT_TRUE(BiasedDist());
  EXPECT_EQ(weightsOf(), biased.Snapshot().weights);
  ASSERT_EQ(cl.Parse({"-vesper-distBias=false"}).outcome, common::flags::FlagSet::Outcome::Parsed);
  EXPECT_FALSE(BiasedDist());
  EXPECT_EQ(weightsOf(), plain.Snapshot().weights);
}

}  // namespace
}  // namespace vp::transports::vesper
