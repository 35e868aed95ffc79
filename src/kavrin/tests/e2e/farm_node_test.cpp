// A second computer in the farm of a `kavrin serve` on its defaults, simulated by a `kavrin node`
// process with a data folder of its own on the same machine: it joins with the command `kavrin
// join-key` prints, gets a worker id of its own although it shares the server's machine id, takes
// a step and dies; once the coordinator declares it gone its step is done again at once by the
// server's own farm worker, without waiting for the step's lease.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <utility>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

using FarmNodeTest = FarmFixture;

// The pieces of the printed join command.
struct JoinCommand {
  std::string token, server, ca_hash;
};
// The text after the first `open` up to one of the characters of `close`; empty when missing.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = text.find_first_of(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

// Kills, when it goes, every process whose id the file lists (one a line).
class StopWhenDone {
 public:
  explicit StopWhenDone(std::string pids) : pids_(std::move(pids)) {}
  StopWhenDone(const StopWhenDone&) = delete;
  StopWhenDone& operator=(const StopWhenDone&) = delete;
  ~StopWhenDone() {
    std::ifstream in(pids_);
    for (pid_t pid = 0; in >> pid;) {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

 private:
  std::string pids_;
};

JoinCommand ParseJoin(const std::string& out) {
  return {.token = Between(out, "KAVRIN_JOIN_TOKEN='", "'"),
          .server = Between(out, "kavrin-join '", "'"),
          .ca_hash = Between(out, "  --ca-hash ", " \n")};
}

TEST_F(FarmNodeTest, ADeadNodesStepIsDoneAgainOnceItIsDeclaredGone) {
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartServe({"SALVERIN_LINK_ADDR=127.0.0.1:0"}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[]"));
  ASSERT_TRUE(Eventually(
      [&] { return Out().find("local salverin worker enabled") != std::string::npos; }, 120s))
      << Out();
  const std::string local =
      FarmText("select id from workers where enabled <> 0 order by created_at limit 1");
  ASSERT_FALSE(local.empty());

  // The printed command names the port the server answers on, not the usual one.
  auto key = Kavrin({"join-key"});
  ASSERT_EQ(key.status.code, 0) << key.out << key.err_tail;
  JoinCommand join = ParseJoin(key.out);
  ASSERT_FALSE(join.token.empty()) << key.out;
  EXPECT_TRUE(join.server.ends_with(":" + std::to_string(port_))) << key.out;

  // The second computer joins over that address; it shares this machine's id, is told so and
  // gets an id of its own.
  const std::string node_data = root_ + "/node";
  fs::create_directories(node_data);
  std::vector<std::string> node_env = {"DATA_DIR=" + node_data, "HOME=" + root_ + "/nodehome",
                                       "PATH=/usr/bin:/bin", "KAVRIN_JOIN_TOKEN=" + join.token};
  auto joined = base::Run(
      kBg, {.program = kKavrinBin,
            .args = {"join", "--server", join.server, "--ca-hash", join.ca_hash, "--no-service"},
            .env = node_env});
  ASSERT_TRUE(joined) << joined.error().Message();
  ASSERT_EQ(joined->status.code, 0) << joined->out << joined->err_tail;
  EXPECT_NE(joined->out.find("! this computer has the same machine id as the server; it joins "
                             "as worker "),
            std::string::npos)
      << joined->out;

  // The node's probes never end: its ffprobe is a stand-in that waits. A node killed with its
  // step leaves it behind, in a process group of its own; the test stops every one it started.
  const std::string stuck = root_ + "/stuck-ffprobe";
  const std::string stuck_pids = root_ + "/stuck-ffprobe.pids";
  ASSERT_TRUE(base::fs::WriteAtomic(
      stuck, "#!/bin/sh\necho $$ >> '" + stuck_pids + "'\nexec sleep 600\n", 0755));
  StopWhenDone stop_stuck(stuck_pids);
  node_env.pop_back();
  node_env.push_back("FFPROBE_BIN=" + stuck);
  auto node = std::make_unique<Program>(kKavrinBin, std::vector<std::string>{"node"}, node_env);
  ASSERT_TRUE(node->Running()) << node->Out();
  std::string node_id;
  ASSERT_TRUE(Eventually(
      [&] {
        node_id = FarmText("select id from workers where id <> $1", {local});
        return !node_id.empty();
      },
      120s))
      << node->Out() << "\n"
      << Out();
  EXPECT_NE(node_id, local);
  // The node's media worker is told which folders it may read: the libraries' (none yet), never
  // its whole disk.
  ASSERT_TRUE(Eventually(
      [&] { return node->Out().find("transcoder settings applied") != std::string::npos; }, 60s))
      << node->Out();
  EXPECT_EQ(node->Out().find(R"("folders":"all")"), std::string::npos) << node->Out();
  EXPECT_NE(joined->out.find("joins as worker " + node_id + " instead"), std::string::npos)
      << joined->out;
  // The server admits the joined computer's farm worker by itself, and the node list shows
  // what the farm knows of it and of this computer's own worker.
  ASSERT_TRUE(Eventually(
      [&] {
        return FarmText("select enabled from workers where id = $1", {node_id}) == "1" ||
               FarmText("select enabled from workers where id = $1", {node_id}) == "true";
      },
      60s))
      << Out();
  auto nodes = Call("GET", "/kavrin/v1/nodes");
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  auto listed = nlohmann::json::parse(nodes.body, nullptr, false);
  bool local_has_facts = false, node_listed = false;
  for (const auto& n : listed.value("items", nlohmann::json::array())) {
    if (n.value("local", false)) {
      EXPECT_EQ(n.value("id", ""), local) << nodes.body;
      local_has_facts = n.value("concurrency", 0) > 0;
    } else if (n.value("id", "") == node_id) {
      node_listed = true;
      EXPECT_GT(n.value("concurrency", 0), 0) << nodes.body;
    }
  }
  EXPECT_TRUE(local_has_facts) << nodes.body;
  EXPECT_TRUE(node_listed) << nodes.body;

  // The server's own farm worker is switched off, so the node takes the new library's steps.
  auto paused = Call("POST", "/kavrin/v1/salverin/workers/" + local + "/disable", "{}");
  ASSERT_LT(paused.status, 300) << paused.body;
  auto lib = Call("POST", "/kavrin/v1/libraries",
                  R"({"name":"Films","kind":"movies","path":")" + media_.substr(1) + R"(/films"})");
  ASSERT_LT(lib.status, 300) << lib.body;
  std::string held, lease;
  ASSERT_TRUE(Eventually(
      [&] {
        held = FarmText(
            "select id from tasks where worker_id = $1 and state in ('assigned', 'running') and "
            "step_type = 'probe' limit 1",
            {node_id});
        return !held.empty();
      },
      180s))
      << FarmText(
             "select coalesce(group_concat(step_type || ':' || state || ':' || "
             "coalesce(worker_id, '') || ':' || coalesce(error_msg, ''), ' | '), '') from "
             "tasks")
      << "\n"
      << node->Out() << "\n"
      << Out();
  lease = FarmText("select lease_until from tasks where id = $1", {held});

  // The node dies with its step.
  node->Kill();
  auto resumed = Call("POST", "/kavrin/v1/salverin/workers/" + local + "/enable", "{}");
  ASSERT_LT(resumed.status, 300) << resumed.body;
  // Declared gone, its step goes back to the queue before its lease runs out, and the server's
  // own worker probes the film.
  auto lease_end = base::ParseRFC3339(lease);
  ASSERT_TRUE(lease_end) << lease;
  ASSERT_TRUE(Eventually(
      [&] {
        return FarmCount(
                   "select count(*) from tasks where id = $1 and worker_id = $2 and state in "
                   "('assigned', 'running')",
                   {held, node_id}) == 0;
      },
      300s))
      << Out();
  EXPECT_LT(base::Now(), *lease_end) << "released only when its lease ran out";
  std::string done_by;
  ASSERT_TRUE(Eventually(
      [&] {
        if (FarmText("select state from tasks where id = $1", {held}) != "succeeded") {
          return false;
        }
        done_by = FarmText("select coalesce(worker_id, '') from tasks where id = $1", {held});
        return true;
      },
      300s))
      << FarmText("select state || ' ' || coalesce(worker_id, '') from tasks where id = $1", {held})
      << "\n"
      << Out();
  EXPECT_EQ(FarmText("select reason from step_attempts where task_id = $1 and worker_id = $2",
                     {held, node_id}),
            "lease_expired");
  EXPECT_EQ(done_by, local);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
