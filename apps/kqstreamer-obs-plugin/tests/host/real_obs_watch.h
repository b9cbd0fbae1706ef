// Senders in network namespaces of their own stream solid colours to the plug-in inside the real
// libobs (its own Xvfb and namespace); the host prints the centre of every picture OBS takes up
// for each video source. The streams are made here by the ffmpeg tool (libx264, a key frame
// every 10 frames) and sent as "KQT1" frames by a small script. A hostile host on the LAN
// (lan_attacker.py) may run in the OBS side's namespace, from addresses added to its loopback.
// The plug-in's data folder (KQS_DATA) is the test's folder "data": a test pairs a sender by
// writing paired.json there.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_isolated.h"

namespace kq::test {

struct Picture {
  long long ms = 0;  // since the host began to watch
  int format = 0;    // 2 NV12, 7 BGRA (the card)
  int y = 0, u = 0, v = 0;
};

enum class Colour { Red, Blue, Other };

inline Colour colour_of(const Picture& p) {
  if (p.v > 200 && p.u < 128) return Colour::Red;
  if (p.u > 200 && p.v < 128) return Colour::Blue;
  return Colour::Other;
}

// One sender: its kqt1_sender.py steps, the frames it sends a second, and a file of the test's
// folder it waits for before it connects (none: it connects at once). The script starts at once
// either way, so that the interpreter's start (seconds on a busy machine) lies before the file.
struct SenderPlan {
  std::string steps;
  int fps = 10;
  std::string wait_for;
};

// The hostile host: its lan_attacker.py phases and the loopback addresses (A.B.C.FIRST-LAST)
// it sends from.
struct AttackerPlan {
  std::vector<std::string> phases;
  std::vector<std::string> addresses;
};

// A phase of the attacker, in the host's clock (ms since it began to watch).
struct AttackPhase {
  std::string kind;
  long long start_ms = 0;
  long long end_ms = 0;
};

class RealObsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") != 0) {
      GTEST_SKIP() << "no ffmpeg tool with libx264";
    }
    static int runs = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("kq_obs_watch_" + std::to_string(getpid()) + "_" + std::to_string(++runs));
    std::filesystem::create_directories(dir_ / "data");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A solid colour at 10 frames a second, a key frame every 10 frames, an access unit
  // delimiter before every access unit; named <colour>_<w>x<h>.h264 as the sender script reads it.
  std::string stream(const std::string& colour, const std::string& size, int frames) {
    const std::string path = (dir_ / (colour + "_" + size + ".h264")).string();
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=" + colour + ":size=" + size +
                             ":rate=10 -frames:v " + std::to_string(frames) +
                             " -pix_fmt yuv420p -c:v libx264 -g 10 -keyint_min 10 -sc_threshold 0 -bf 0 "
                             "-bsf:v h264_metadata=aud=insert -f h264 " + shell_quote(path);
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return path;
  }

  std::map<std::string, std::vector<Picture>> watch(int seconds, const std::vector<std::string>& sources,
                                                    const std::vector<std::string>& senders, std::string& output) {
    std::vector<SenderPlan> plans;
    for (const std::string& steps : senders) plans.push_back(SenderPlan{steps, 10, {}});
    return watch(seconds, sources, plans, AttackerPlan{}, output);
  }

  // Runs the host for `seconds` with the sources given while sender n (1, 2...) plays its steps
  // from 10.77.n.2 and the attacker (if any) runs its phases; returns the pictures by source and
  // the whole output. The attacker's phases are left in phases_.
  std::map<std::string, std::vector<Picture>> watch(int seconds, const std::vector<std::string>& sources,
                                                    const std::vector<SenderPlan>& senders,
                                                    const AttackerPlan& attacker, std::string& output) {
    const std::string host_dir = std::string(KQ_HOST_TEST_DIR);
    const std::string sender_script = host_dir + "/kqt1_sender.py";
    const std::string display = shell_quote((dir_ / "display").string());
    std::string script = "exec 3>" + display + "; Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 & xpid=$!; "
                         "for i in $(seq 100); do d=$(cat " + display +
                         " 2>/dev/null); [ -n \"$d\" ] && break; sleep 0.1; done; pids=''; ";
    // The host starts once every script runs (a Python interpreter takes seconds to start on a
    // busy machine), so that the senders' streams and the attacker's phases lie within its run.
    std::string wait_up;
    const auto up_file = [&](const std::string& name) {
      const std::string up = shell_quote((dir_ / name).string());
      wait_up += "for i in $(seq 3000); do [ -e " + up + " ] && break; sleep 0.02; done; ";
      return up;
    };
    for (std::size_t i = 0; i < senders.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      // The sender's namespace waits for its end of the link, then streams to the OBS side.
      const std::string ready = shell_quote((dir_ / ("ready" + n)).string());
      std::string inner = "touch " + ready + "; while ! ip link show eth0 >/dev/null 2>&1; do sleep 0.05; done; ip link set lo up; "
                          "ip addr add 10.77." + n + ".2/24 dev eth0; ip link set eth0 up; ";
      inner += "exec python3 " + shell_quote(sender_script) + " --up " + up_file("sender" + n + "_up");
      if (!senders[i].wait_for.empty()) inner += " --after " + shell_quote((dir_ / senders[i].wait_for).string());
      inner += " 10.77." + n + ".1 47924 " + std::to_string(senders[i].fps) + " " + senders[i].steps;
      script += "unshare -n sh -c " + shell_quote(inner) + " >" + shell_quote((dir_ / ("sender" + n + ".log")).string()) +
                " 2>&1 & p=$!; pids=\"$pids $p\"; while [ ! -e " + ready + " ]; do sleep 0.02; done; ip link add kq" + n + " type veth peer name eth0 netns $p; "
                "ip addr add 10.77." + n + ".1/24 dev kq" + n + "; ip link set kq" + n + " up; ";
    }
    if (!attacker.phases.empty()) {
      // The attacker's addresses on this namespace's loopback; it sends to the first link's
      // address of the OBS side, as a host on that LAN would.
      for (const std::string& range : attacker.addresses) {
        const std::string base = range.substr(0, range.rfind('.') + 1);
        const std::string span = range.substr(range.rfind('.') + 1);
        const std::string first = span.substr(0, span.find('-')), last = span.substr(span.find('-') + 1);
        script += "for a in $(seq " + first + " " + last + "); do ip addr add " + base + "$a/32 dev lo; done; ";
      }
      // Its phases count from the host's start of watching.
      script += "python3 " + shell_quote(host_dir + "/lan_attacker.py") + " --up " + up_file("attacker_up") +
                " --after " + shell_quote((dir_ / "watching").string()) + " 10.77.1.1 " +
                shell_quote((dir_ / "attack_ready").string());
      for (const std::string& phase : attacker.phases) script += " " + shell_quote(phase);
      script += " >" + shell_quote((dir_ / "attacker.log").string()) + " 2>&1 & apid=$!; ";
    }
    script += wait_up + "KQ_WATCH_STARTED_FILE=" + shell_quote((dir_ / "watching").string()) + " DISPLAY=:$d KQS_DATA=" +
              shell_quote((dir_ / "data").string()) + " " + shell_quote(KQ_REAL_HOST_PATH) + " --watch " +
              shell_quote(KQ_PLUGIN_PATH) + " " +
              std::to_string(seconds);
    for (const std::string& s : sources) script += " " + shell_quote(s);
    script += "; rc=$?; for p in $pids; do wait $p; s=$?; [ $rc -eq 0 ] && rc=$s; done; ";
    if (!attacker.phases.empty()) script += "wait $apid; cat " + shell_quote((dir_ / "attacker.log").string()) + "; ";
    script += "cat " + shell_quote((dir_ / "sender").string()) + "*.log; kill $xpid; exit $rc";
    const auto result = run_in_private_network(script);
    output = result.output;
    no_video_ = result.exit_code == 77;
    if (!no_video_) {
      EXPECT_EQ(result.exit_code, 0) << output;
    }
    std::map<std::string, std::vector<Picture>> pictures;
    connected_.clear();
    std::vector<std::pair<std::string, std::pair<long long, long long>>> phases;
    long long watch_start = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, name;
      words >> tag;
      Picture p;
      unsigned width = 0, height = 0;
      if (tag == "picture" && words >> name >> p.ms >> p.format >> width >> height >> p.y >> p.u >> p.v) {
        pictures[name].push_back(p);
      } else if (tag == "watching") {
        words >> watch_start;
      } else if (tag == "connected") {
        long long at = 0;
        if (words >> at) connected_.push_back(at);
      } else if (tag == "phase") {
        long long start = 0, end = 0;
        if (words >> name >> start >> end) phases.push_back({name, {start, end}});
      }
    }
    phases_.clear();
    for (const auto& [kind, span] : phases) phases_.push_back({kind, span.first - watch_start, span.second - watch_start});
    for (long long& at : connected_) at -= watch_start;
    return pictures;
  }

  static std::vector<Colour> colours(const std::vector<Picture>& pictures) {
    std::vector<Colour> out;
    for (const Picture& p : pictures) {
      if (p.format == 2) out.push_back(colour_of(p));
    }
    return out;
  }

  // Pictures of the colour within [from_ms, to_ms) of the host's clock.
  static std::size_t count_between(const std::vector<Picture>& pictures, Colour colour, long long from_ms,
                                   long long to_ms) {
    std::size_t n = 0;
    for (const Picture& p : pictures) {
      if (p.format == 2 && colour_of(p) == colour && p.ms >= from_ms && p.ms < to_ms) ++n;
    }
    return n;
  }

  std::filesystem::path dir_;
  bool no_video_ = false;  // OBS's video could not start here
  std::vector<AttackPhase> phases_;
  std::vector<long long> connected_;  // when the senders connected, in their order, as phases_
};

}  // namespace kq::test
