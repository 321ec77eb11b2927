#include "host_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

TEST(HostCheck, AddressesAndLocalhostAreServedWithAnyPort) {
  const AllowedHosts none;
  for (const char* host : {"127.0.0.1", "127.0.0.1:8081", "192.168.1.20:443", "10.0.0.7:",
                           "[::1]", "[::1]:8081", "[::ffff:127.0.0.1]:1", "[FE80::1]",
                           "localhost", "localhost:3000", "LocalHost:1"}) {
    EXPECT_TRUE(HostNamesThisService(host, none)) << host;
  }
}

TEST(HostCheck, OtherHostsAreRefused) {
  const AllowedHosts none;
  const char* hosts[] = {
      "",                           // names nothing
      "rebind.attacker.example",    // the rebinding attack
      "rebind.attacker.example:8081",
      "localhost.",                 // not the name itself
      "localhost.attacker.example",
      "sub.localhost",
      "127.0.0.1.attacker.example",
      "127.1", "2130706433", "0x7f.0.0.1", "127.0.0.01",  // number forms are names here
      "[::1", "[::1]x", "[::1]:80x", "[127.0.0.1]", "[v1.x]", "[]",
      "::1",                        // IPv6 without its brackets
      "127.0.0.1:80:80", "localhost:http", "127.0.0.1:-1",
      "local%68ost",
  };
  for (const char* host : hosts) EXPECT_FALSE(HostNamesThisService(host, none)) << host;
}

TEST(HostCheck, ListedNamesAreServedInAnyCaseWithAnyPort) {
  std::vector<std::string> refused;
  const AllowedHosts allowed = ParseAllowedHosts(" Diary.Home.Arpa ,,studylog.example.org\t,", &refused);
  EXPECT_EQ(allowed.names, (std::vector<std::string>{"Diary.Home.Arpa", "studylog.example.org"}));
  EXPECT_TRUE(refused.empty());
  for (const char* host : {"diary.home.arpa", "DIARY.HOME.ARPA:8443", "studylog.example.org:"}) {
    EXPECT_TRUE(HostNamesThisService(host, allowed)) << host;
  }
  for (const char* host : {"home.arpa", "diary.home.arpa.", "x.diary.home.arpa", "diary.home.arpa:x",
                           "studylog.example.org.evil.example"}) {
    EXPECT_FALSE(HostNamesThisService(host, allowed)) << host;
  }
}

TEST(HostCheck, MembersThatAreNoNameAreLeftOutAndReported) {
  std::vector<std::string> refused;
  const AllowedHosts allowed =
      ParseAllowedHosts("good.example, diary.example:8443, *.example, a b, http://x.example/, ok", &refused);
  EXPECT_EQ(allowed.names, (std::vector<std::string>{"good.example", "ok"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"diary.example:8443", "*.example", "a b",
                                               "http://x.example/"}));
  EXPECT_FALSE(HostNamesThisService("diary.example", allowed));
  EXPECT_TRUE(ParseAllowedHosts("", nullptr).names.empty());
  EXPECT_TRUE(ParseAllowedHosts(" , ,", nullptr).names.empty());
}

}  // namespace
}  // namespace http
