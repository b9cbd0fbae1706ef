/*
 * Tests the local link check and address rules: adapter descriptions arrive as JSON text (nullopt
 * when the query could not run) and network_info_from_adapter_query turns them into a NetworkInfo
 * holding the local IP, adapter name, warning, link speed in Mbps and a Wi-Fi flag. The sysfs
 * fixture builds fake interface directories in a temporary folder and passes
 * adapter_json_from_sysfs output through that same parser, so both sources follow one set of
 * rules. The remaining tests cover speed-text parsing, the JSON key order, which addresses count
 * as LAN, which interface address is picked when nothing routes, and which addresses count as this
 * machine's own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "net/lan_address.h"
#include "net/link_check.h"
#include "net/local_interfaces.h"

namespace kq {
namespace {

// Expected warning for a slow wired link; in these cases it appears at 100 and 866 Mbps but not at
// 1000, 2500, 10000 or 0 Mbps.
std::string speed_warning(int mbps) {
  return "Tu enlace está a " + std::to_string(mbps) + " Mbps. Se recomienda Ethernet Gigabit (1000 Mbps).";
}

// Name defaults to "Ethernet" and speed to 1000 when the field is missing, empty, a word, "0 bps"
// or not a string. Wi-Fi is recognised from PhysicalMediaType "Native 802.11", the name "Wi-Fi" or
// a description containing Wireless or WiFi, and kWifiWarning then takes the place of the speed
// warning, even at 100 Mbps.
TEST(NetLinkCheck, AdapterQueryOutputs) {
  struct Case {
    const char* name;
    std::optional<std::string> output;
    NetworkInfo expected;
  };
  // Expected when the output is empty, is not JSON or is absent; it differs from the "not an
  // object" case, which still yields "Ethernet" rather than "Red local".
  const NetworkInfo fallback{"192.168.1.20", "Red local", "", 1000, false};
  const Case cases[] = {
      {"gigabit", R"({"Name":"Ethernet 2","InterfaceDescription":"Intel(R) I225-V","LinkSpeed":"1 Gbps","MediaType":"802.3","PhysicalMediaType":"802.3"})",
       {"192.168.1.20", "Ethernet 2", "", 1000, false}},
      {"2.5 gigabit", R"({"Name":"Ethernet","LinkSpeed":"2.5 Gbps"})", {"192.168.1.20", "Ethernet", "", 2500, false}},
      {"100 megabit", R"({"Name":"Ethernet","LinkSpeed":"100 Mbps"})",
       {"192.168.1.20", "Ethernet", speed_warning(100), 100, false}},
      {"comma decimal", R"({"Name":"Ethernet","LinkSpeed":"866,7 Mbps"})",
       {"192.168.1.20", "Ethernet", speed_warning(866), 866, false}},
      {"speed missing", R"({"Name":"Ethernet"})", {"192.168.1.20", "Ethernet", "", 1000, false}},
      {"speed empty", R"({"Name":"Ethernet","LinkSpeed":""})", {"192.168.1.20", "Ethernet", "", 1000, false}},
      {"speed a word", R"({"Name":"Ethernet","LinkSpeed":"Unknown"})", {"192.168.1.20", "Ethernet", "", 1000, false}},
      {"zero bps", R"({"Name":"Ethernet","LinkSpeed":"0 bps"})", {"192.168.1.20", "Ethernet", "", 1000, false}},
      {"zero mbps", R"({"Name":"Ethernet","LinkSpeed":"0 Mbps"})", {"192.168.1.20", "Ethernet", "", 0, false}},
      {"speed not a string", R"({"Name":"Ethernet","LinkSpeed":100})", {"192.168.1.20", "Ethernet", "", 1000, false}},
      {"native 802.11", R"({"Name":"WLAN","LinkSpeed":"100 Mbps","PhysicalMediaType":"Native 802.11"})",
       {"192.168.1.20", "WLAN", kWifiWarning, 100, true}},
      {"named Wi-Fi", R"({"Name":"Wi-Fi"})", {"192.168.1.20", "Wi-Fi", kWifiWarning, 1000, true}},
      {"wireless description", R"({"Name":"Adaptador","InterfaceDescription":"Intel Wireless-AC 9560"})",
       {"192.168.1.20", "Adaptador", kWifiWarning, 1000, true}},
      {"WiFi description", R"({"Name":"x","InterfaceDescription":"Realtek WiFi 6"})",
       {"192.168.1.20", "x", kWifiWarning, 1000, true}},
      {"no name", R"({"LinkSpeed":"10 Gbps"})", {"192.168.1.20", "Ethernet", "", 10000, false}},
      {"not an object", R"([1,2])", {"192.168.1.20", "Ethernet", "", 1000, false}},
      {"surrounding space", "\r\n  {\"Name\":\"eth\",\"LinkSpeed\":\"1 Gbps\"}\r\n", {"192.168.1.20", "eth", "", 1000, false}},
      {"byte-order mark", "\xEF\xBB\xBF{\"Name\":\"eth\",\"LinkSpeed\":\"100 Mbps\"}\r\n",
       {"192.168.1.20", "eth", speed_warning(100), 100, false}},
      {"no adapter up", std::string(), fallback},
      {"not json", std::string("Get-NetAdapter : error"), fallback},
      {"could not run", std::nullopt, fallback},
  };
  // SCOPED_TRACE tags any failure with the case name, because all the cases share one EXPECT_EQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network_info_from_adapter_query("192.168.1.20", c.output), c.expected);
  }
}

// Traced values: "2.5 gbps" gives 2500 and "866,7 mbps" gives 866, so a comma acts as a decimal
// point and the fraction is dropped. "0 bps" and "" give 1000 while "0 mbps" gives 0. A bare
// "gbps" gives 1000000, negative and NaN give 0, and "1e30 gbps" saturates at UINT64_MAX.
TEST(NetLinkCheck, SpeedTexts) {
  struct Case {
    const char* text;
    std::uint64_t mbps;
  };
  const Case cases[] = {
      {"1 gbps", 1000},     {"2.5 gbps", 2500},        {"100 mbps", 100},
      {"866,7 mbps", 866},  {"0 bps", 1000},           {"0 mbps", 0},
      {"", 1000},           {"gbps", 1000000},         {"-5 mbps", 0},
      {"1e30 gbps", UINT64_MAX}, {"nan mbps", 0},      {"  40   gbps", 40000},
      {"10\xC2\xA0gbps", 10000},  // no-break space separates the words too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(link_speed_mbps(c.text), c.mbps);
  }
}

// Compared as compact text, so the key order local_ip, adapter_name, is_wifi, link_mbps, warning
// is part of the contract.
TEST(NetLinkCheck, JsonKeysInOrder) {
  NetworkInfo info{"10.0.0.5", "eth0", "", 2500, false};
  EXPECT_EQ(to_json_compact(network_info_to_json(info)),
            R"({"local_ip":"10.0.0.5","adapter_name":"eth0","is_wifi":false,"link_mbps":2500,"warning":""})");
}

// Each test gets its own temporary directory shaped like a sysfs net class folder: one
// subdirectory per interface, holding one-line files.
class NetLinkSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent runs from writing into each other's tree.
    root_ = std::filesystem::temp_directory_path() /
            ("kq-sysfs-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Every interface gets ifindex, operstate and type files ending in a newline. The speed file is
  // written only when speed is non-null, and an empty wireless subdirectory marks Wi-Fi. The
  // loopback entries in these tests use type 772.
  void add(const std::string& name, int index, const char* state, const char* speed,
           bool wireless = false, const char* type = "1") {
    auto dir = root_ / name;
    std::filesystem::create_directories(dir);
    write(dir / "ifindex", std::to_string(index) + "\n");
    write(dir / "operstate", std::string(state) + "\n");
    write(dir / "type", std::string(type) + "\n");
    if (speed != nullptr) write(dir / "speed", std::string(speed) + "\n");
    if (wireless) std::filesystem::create_directories(dir / "wireless");
  }
  // Binary mode keeps "\n" from being rewritten on Windows.
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  NetworkInfo check() { return network_info_from_adapter_query("10.0.0.2", adapter_json_from_sysfs(root_)); }
  std::filesystem::path root_;
};

// eth1 (ifindex 3, 100 Mbps) wins over eth2 (ifindex 4, 10000 Mbps) even though eth2 is faster.
// eth0 has the lower index but is down, and lo is skipped.
TEST_F(NetLinkSysfs, FirstInterfaceUpThatIsNotLoopback) {
  add("lo", 1, "unknown", nullptr, false, "772");
  add("eth1", 3, "up", "100");
  add("eth0", 2, "down", "1000");
  add("eth2", 4, "up", "10000");
  EXPECT_EQ(check(), (NetworkInfo{"10.0.0.2", "eth1", speed_warning(100), 100, false}));
}

// A wireless directory alone makes the entry Wi-Fi; with no speed file the speed defaults to 1000.
TEST_F(NetLinkSysfs, WirelessEntryMakesWifi) {
  add("lo", 1, "up", nullptr, false, "772");
  add("wlan0", 2, "up", nullptr, true);
  EXPECT_EQ(check(), (NetworkInfo{"10.0.0.2", "wlan0", kWifiWarning, 1000, true}));
}

// A speed file reading -1 is treated as unknown and gives 1000 with no warning.
TEST_F(NetLinkSysfs, UnknownSpeedCountsAsGigabit) {
  add("veth0", 5, "up", "-1");
  EXPECT_EQ(check(), (NetworkInfo{"10.0.0.2", "veth0", "", 1000, false}));
}

// With no qualifying interface the result equals the parser's fallback, and a root that does not
// exist yields nullopt instead of an empty object.
TEST_F(NetLinkSysfs, NothingUpGivesTheFallback) {
  add("lo", 1, "up", nullptr, false, "772");
  add("eth0", 2, "down", "1000");
  EXPECT_EQ(check(), (NetworkInfo{"10.0.0.2", "Red local", "", 1000, false}));
  EXPECT_EQ(adapter_json_from_sysfs(root_ / "missing"), std::nullopt);
}

// Runs against the real system: the address must parse as IPv4 and must not be 0.0.0.0.
TEST(NetLinkCheck, LocalAddressIsAnAddress) {
  auto ip = IpAddress::parse(local_ipv4());
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(ip->is_v4());
  EXPECT_FALSE(ip->is_unspecified());
}

// LAN means 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16, plus ::1 and fe80–febf in IPv6.
// Unique-local fc00::, 100.64 shared space, unspecified, broadcast and IPv4-mapped forms do not
// count.
TEST(NetLanAddress, PrivateRanges) {
  struct Case {
    const char* ip;
    bool lan;
  };
  const Case cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"11.0.0.1", false},
      {"127.5.5.5", true},       {"127.0.0.1", true},      {"169.254.1.1", true},
      {"169.253.1.1", false},    {"169.255.0.1", false},   {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.15.255.255", false}, {"172.32.0.1", false},
      {"192.168.1.20", true},    {"192.169.0.1", false},   {"8.8.8.8", false},
      {"100.64.0.1", false},     {"0.0.0.0", false},       {"255.255.255.255", false},
      {"::1", true},             {"fe80::1", true},        {"febf::1", true},
      {"fec0::1", false},        {"fe40::1", false},       {"fc00::1", false},
      {"::", false},             {"::ffff:192.168.1.1", false}, {"::ffff:127.0.0.1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = IpAddress::parse(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(is_lan_address(*ip), c.lan);
  }
}

// The address text is parsed and dereferenced without a check, so callers must pass a valid IP.
InterfaceAddress iface(const char* name, std::uint32_t index, const char* ip, bool up = true,
                       bool loopback = false, bool default_route = false) {
  return InterfaceAddress{name, index, *IpAddress::parse(ip), up, loopback, default_route};
}

// Rules traced from the cases: down and loopback-flagged interfaces are ignored, and the
// default-route interface comes first. After that, private addresses win by lowest interface index
// (eth1 at index 3 beats eth2 at index 4), link-local only comes when no private address exists,
// and public or shared addresses give none.
TEST(NetLocalInterfaces, AddressChosenWhenNothingRoutes) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {"nothing but loopback", {iface("lo", 1, "127.0.0.1", true, true)}, nullptr},
      {"a direct cable", {iface("lo", 1, "127.0.0.1", true, true), iface("eth0", 2, "192.168.50.7")}, "192.168.50.7"},
      {"an interface that is down does not count",
       {iface("eth0", 2, "192.168.50.7", false), iface("eth1", 3, "10.1.2.3")}, "10.1.2.3"},
      {"the first private address by interface number",
       {iface("eth2", 4, "10.9.9.9"), iface("eth1", 3, "172.20.0.4"), iface("eth3", 5, "192.168.0.2")}, "172.20.0.4"},
      {"the default route's interface first",
       {iface("eth1", 3, "10.1.2.3"), iface("wlan0", 7, "192.168.1.33", true, false, true)}, "192.168.1.33"},
      {"public and shared addresses do not count",
       {iface("eth0", 2, "8.8.4.4"), iface("eth1", 3, "100.64.1.1"), iface("eth2", 4, "172.32.0.1")}, nullptr},
      {"a Windows cable without DHCP (link-local) counts",
       {iface("eth0", 2, "169.254.20.30")}, "169.254.20.30"},
      {"a private address before a link-local one",
       {iface("eth0", 2, "169.254.20.30"), iface("eth1", 9, "192.168.8.1")}, "192.168.8.1"},
      {"a loopback-flagged interface never counts", {iface("lo0", 1, "10.0.0.5", true, true)}, nullptr},
      {"empty", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chosen = lan_address_from_interfaces(c.interfaces);
    if (c.chosen == nullptr) {
      EXPECT_FALSE(chosen.has_value());
    } else {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(chosen->to_string(), c.chosen);
    }
  }
}

TEST(NetLocalInterfaces, OwnAddresses) {
  const std::vector<IpAddress> own{*IpAddress::parse("192.168.50.7")};
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"127.3.2.1", true},          {"0.0.0.0", true},  {"::1", true},
      {"::", true},            {"::ffff:127.0.0.1", true},   {"192.168.50.7", true},
      {"::ffff:192.168.50.7", true}, {"192.168.50.8", false}, {"10.0.0.1", false}, {"fe80::1", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_own_address(*IpAddress::parse(text), own), expected);
  }
}

TEST(NetLocalInterfaces, TheSystemListsItsLoopbackAddress) {
  const auto listed = list_interface_addresses();
  bool loopback = false;
  for (const auto& i : listed) loopback = loopback || (i.loopback && i.address == IpAddress::loopback_v4());
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace kq
