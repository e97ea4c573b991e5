/*
 * Checks how condition records are computed and kept, from the bare rules up to the registry. The
 * rule tests pass each result back in as the current record, because the repeat-restart outcome
 * and the transition time both depend on the previous status. Times are exact because
 * SteppingClock gives each update its own second; tests that look only at texts use the default
 * system clock. The registry test then runs the exported updates against a private
 * ConditionRegistry, so the process-wide one stays untouched.
 */
#include "agent/pkg/conditions/conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testutil/fake_clock.h"

namespace nuvra::conditions {
namespace {

using std::chrono::seconds;

// A clock that moves one second per reading, so every update gets its own
// time and a test can tell which update set a field.
class SteppingClock : public testutil::FakeClock {
 public:
  // The clock starts at 1000 and the first reading already gives 1001, which is why At(n) is 1000
  // + n. The expected times hold only while an update reads the clock exactly once: a second
  // reading inside one update would shift every later At(n).
  SteppingClock() : FakeClock(WallTime(seconds(1000))) { SetStep(seconds(1)); }
  // The time the n-th reading gave (1-based).
  static Time At(int n) { return Time(seconds(1000 + n)); }
};

// An empty optional means that the step raised no error. The rules tell success from failure by
// this alone, not by the error's text.
const std::optional<Error> kNone;
Error E(const char* text) { return Error(text); }

// What an update must produce, apart from the times.
struct Want {
  // The tables below fill this by position, as status, reason, message. All three are strings, so
  // a swapped order would still compile and only show up as failing cases.
  std::string status, reason, message;
};

// Uses EXPECT rather than ASSERT, so one wrong record reports all of its differing fields at once.
// Times are left to the callers, since only some of them run on a controlled clock.
void ExpectCondition(const NuvraCondition& c, const std::string& type, const Want& w) {
  EXPECT_EQ(c.Type, type);
  EXPECT_EQ(c.Status, w.status);
  EXPECT_EQ(c.Reason, w.reason);
  EXPECT_EQ(c.Message, w.message);
}

// Covers how the errors rule picks its texts. The reason comes from the position of the first
// error, while the message carries every error that is present.
TEST(ErrorsRuleTest, ReasonChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> reasons;
    // Errors are matched to reasons by position, and the two lists may differ in length. With
    // reasons R1, R2 and only the third error set, index 2 is past the end, so the last reason,
    // R2, is used.
    std::vector<std::optional<Error>> errors;
    Want want;
  };
  // A lone error gives its plain text as the message, while two or more give a bracketed list of
  // quoted texts: b alone stays b, but b and c become ["b","c"]. An empty error list counts as
  // success, and an empty reason list still yields "False", with an empty reason.
  const std::vector<Case> cases = {
      {"all none", {"R1", "R2"}, {kNone, kNone}, {"True", "OK", "ok message"}},
      {"no errors at all", {"R1"}, {}, {"True", "OK", "ok message"}},
      {"first", {"R1", "R2"}, {E("a"), kNone}, {"False", "R1", "a"}},
      {"second", {"R1", "R2"}, {kNone, E("b")}, {"False", "R2", "b"}},
      {"both joined, first reason",
       {"R1", "R2"},
       {E("a"), E("b")},
       {"False", "R1", "[\"a\",\"b\"]"}},
      {"one reason serves the second error", {"R"}, {kNone, E("b")}, {"False", "R", "b"}},
      {"third error takes the last reason",
       {"R1", "R2"},
       {kNone, kNone, E("c")},
       {"False", "R2", "c"}},
      {"second and third", {"R1", "R2"}, {kNone, E("b"), E("c")}, {"False", "R2", "[\"b\",\"c\"]"}},
      {"no reasons", {}, {E("a")}, {"False", "", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case restarts the count, so the single update below is reading 1
    // whatever ran before it.
    SteppingClock clock;
    NuvraCondition got = updateConditionBasedOnErrors(std::nullopt, "T", "OK", "ok message",
                                                      c.reasons, c.errors, clock);
    ExpectCondition(got, "T", c.want);
    // A new record: both times are the update's single reading.
    EXPECT_EQ(got.LastHeartbeatTime, SteppingClock::At(1));
    // Creating a record counts as a transition even though there was no earlier status to differ
    // from.
    EXPECT_EQ(got.LastTransitionTime, SteppingClock::At(1));
  }
}

// An error that is itself a list must not nest in the message. The list of a and b at position 0
// and c at position 1 come out as three entries on one level, and the reason is still chosen by
// position in the outer list, so it is R1.
TEST(ErrorsRuleTest, JoinedListsAreFlattened) {
  Error list = Error::List({E("a"), E("b")});
  NuvraCondition got =
      updateConditionBasedOnErrors(std::nullopt, "T", "OK", "m", {"R1", "R2"}, {list, E("c")});
  EXPECT_EQ(got.Message, "[\"a\",\"b\",\"c\"]");
  EXPECT_EQ(got.Reason, "R1");
}

// The flag rule has two outcomes, each with its own reason and message. The second call receives
// the first result, so the status goes from "True" to "False" and the transition time moves to
// reading 2.
TEST(FlagRuleTest, Outcomes) {
  SteppingClock clock;
  auto yes = updateConditionBasedOnBoolean(std::nullopt, true, "T", "TR", "TM", "FR", "FM", clock);
  ExpectCondition(yes, "T", {"True", "TR", "TM"});
  auto no = updateConditionBasedOnBoolean(yes, false, "T", "TR", "TM", "FR", "FM", clock);
  ExpectCondition(no, "T", {"False", "FR", "FM"});
  EXPECT_EQ(no.LastTransitionTime, SteppingClock::At(2));
}

// Sequences of cycles under the restart rule: the status after each cycle
// and whether that cycle moved the transition time.
TEST(RestartRuleTest, Sequences) {
  // One cycle: the inputs to the rule, then the record expected after it. The transition flag is
  // true for the first step of every case, because a new record sets the time.
  struct Step {
    bool restarted;
    std::optional<Error> err;
    Want want;
    bool transition;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // These three are the outcomes without an error. Started and repeated share the reason
  // "Started", so status and message are what tell them apart.
  const Want ok{"True", "OK", "ok"};
  const Want started{"Unknown", "Started", "started"};
  const Want repeated{"False", "Started", "repeated"};
  // A restart is judged against the previous status. With no record, or after "True", it gives
  // "Unknown"; after "Unknown" or "False" it gives "False" with the repeated text. So restart,
  // restart, quiet runs Unknown, False, True, and each step moves the transition time. A restart
  // after a failure changes the reason and message but stays "False", so that time is kept. An
  // error overrides the restart flag altogether.
  const std::vector<Case> cases = {
      {"restart, restart, quiet",
       {{true, kNone, started, true}, {true, kNone, repeated, true}, {false, kNone, ok, true}}},
      {"first ever restart is a start", {{true, kNone, started, true}}},
      {"restart after good state is a start, not a repeat",
       {{false, kNone, ok, true}, {true, kNone, started, true}, {false, kNone, ok, true}}},
      {"restart after a failure is a repeat",
       {{false, E("boom"), {"False", "StartError", "boom"}, true}, {true, kNone, repeated, false}}},
      {"error wins over restart", {{true, E("boom"), {"False", "StartError", "boom"}, true}}},
      {"two good cycles keep the transition",
       {{false, kNone, ok, true}, {false, kNone, ok, false}}},
      {"changing failure text keeps the transition",
       {{false, E("one"), {"False", "StartError", "one"}, true},
        {false, E("two"), {"False", "StartError", "two"}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppingClock clock;
    // Starts empty so that the first step of each case exercises the path that makes a new record.
    std::optional<NuvraCondition> current;
    // Holds the time of the latest step that was expected to change the status. Its initial value
    // is never compared, since each case opens with a transition.
    Time last_transition{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Nested inside the case's trace, so a failure names both the case and the zero-based step.
      SCOPED_TRACE(i);
      // The two "Started" arguments are the repeated-restart reason and the first-start reason, in
      // that order. They are equal here, so a mix-up of the two would show only through the
      // messages.
      NuvraCondition got = updateConditionBasedOnRestartAndErrors(
          current, "T", "OK", "ok", "Started", "repeated", "Started", "started", s.restarted,
          {"StartError"}, {s.err}, clock);
      ExpectCondition(got, "T", s.want);
      // Each step makes one update and so one reading: step 0 is At(1), step 1 is At(2).
      const Time now = SteppingClock::At(static_cast<int>(i) + 1);
      // The heartbeat moves on every step, including those that leave the status as it was.
      EXPECT_EQ(got.LastHeartbeatTime, now);
      if (s.transition) {
        EXPECT_EQ(got.LastTransitionTime, now);
        last_transition = now;
      } else {
        // For a step without a transition the record must still carry the earlier time. In the two
        // good cycles, the second has heartbeat At(2) but transition At(1).
        EXPECT_EQ(got.LastTransitionTime, last_transition);
      }
      // Feeding the result back is what makes this a sequence. Without it each restart would look
      // like the first one and the repeated outcome could not occur.
      current = got;
    }
  }
}

// Passing the first record into the second call is essential: given no record, the second call
// would create one and both of its times would be reading 2.
TEST(ErrorsRuleTest, IdenticalTrueUpdatesMoveOnlyTheHeartbeat) {
  SteppingClock clock;
  auto first = updateConditionBasedOnErrors(std::nullopt, "T", "OK", "m", {"R"}, {kNone}, clock);
  auto second = updateConditionBasedOnErrors(first, "T", "OK", "m", {"R"}, {kNone}, clock);
  EXPECT_EQ(second.LastHeartbeatTime, SteppingClock::At(2));
  EXPECT_EQ(second.LastTransitionTime, SteppingClock::At(1));
}

// Every condition type with its texts: a failing call (per error position)
// and a good call.
TEST(ConditionTypesTest, Texts) {
  // This is the message when the mismatch is the only error, so its quotes are plain. In the hash
  // file case "h" and "" differ as well, so the read error and the mismatch are joined into a
  // list, where the inner quotes are escaped.
  const std::string mismatch =
      "Agent hash \"new\" is different from the hash saved in <var_lib_dir>/nuvra: \"old\"; this "
      "may be caused by an incomplete or broken agent installation, try reinstalling";
  struct Case {
    const char* name;
    NuvraCondition got;
    std::string type;
    Want want;
  };
  // The updates run while this table is being built, before the loop starts. They use the default
  // clock because only texts are compared. The repeated cases nest one call in another to supply
  // the "Unknown" record that a second restart needs. For missing packages the names themselves,
  // such as nfs-common;jq, become the reason. Texts are compared exactly, so a change of wording
  // in a condition has to be made here too.
  const std::vector<Case> cases = {
      {"agent ready ok",
       updateNuvraAgentReady(std::nullopt, kNone, kNone),
       "NuvraAgentReady",
       {"True", "AgentRunning", "Agent is running"}},
      {"agent ready package",
       updateNuvraAgentReady(std::nullopt, E("p"), kNone),
       "NuvraAgentReady",
       {"False", "SecretPackageProcessingError", "p"}},
      {"agent ready store",
       updateNuvraAgentReady(std::nullopt, kNone, E("s")),
       "NuvraAgentReady",
       {"False", "SecretStoreAccessError", "s"}},
      {"instance ok",
       updateNuvraAgentInstanceReady(std::nullopt, "h", "h", kNone, kNone, kNone),
       "NuvraAgentInstanceReady",
       {"True", "AgentRunning", "Agent is running"}},
      {"instance file status",
       updateNuvraAgentInstanceReady(std::nullopt, "h", "h", E("st"), kNone, kNone),
       "NuvraAgentInstanceReady",
       {"False", "AgentHashError", "st"}},
      {"instance hash file",
       updateNuvraAgentInstanceReady(std::nullopt, "h", "", kNone, E("rd"), kNone),
       "NuvraAgentInstanceReady",
       {"False", "AgentHashError",
        "[\"rd\",\"Agent hash \\\"h\\\" is different from the hash saved in <var_lib_dir>/nuvra: "
        "\\\"\\\"; this may be caused by an incomplete or broken agent installation, try "
        "reinstalling\"]"}},
      {"instance mismatch",
       updateNuvraAgentInstanceReady(std::nullopt, "new", "old", kNone, kNone, kNone),
       "NuvraAgentInstanceReady",
       {"False", "AgentHashError", mismatch}},
      {"instance validation",
       updateNuvraAgentInstanceReady(std::nullopt, "h", "h", kNone, kNone, E("v")),
       "NuvraAgentInstanceReady",
       {"False", "ValidationError", "v"}},
      {"engine ok",
       updateNuvraAgentContainerEngineReady(std::nullopt, false, kNone, kNone),
       "NuvraAgentContainerEngineReady",
       {"True", "DockerRunning", "Docker is running"}},
      {"engine started",
       updateNuvraAgentContainerEngineReady(std::nullopt, true, kNone, kNone),
       "NuvraAgentContainerEngineReady",
       {"Unknown", "DockerStarted", "Docker started successfuly"}},
      {"engine repeated",
       updateNuvraAgentContainerEngineReady(
           updateNuvraAgentContainerEngineReady(std::nullopt, true, kNone, kNone), true, kNone,
           kNone),
       "NuvraAgentContainerEngineReady",
       {"False", "DockerStarted", "Docker repeated restart"}},
      {"engine restart error",
       updateNuvraAgentContainerEngineReady(std::nullopt, true, E("r"), kNone),
       "NuvraAgentContainerEngineReady",
       {"False", "DockerStartError", "r"}},
      {"engine auth error",
       updateNuvraAgentContainerEngineReady(std::nullopt, false, kNone, E("a")),
       "NuvraAgentContainerEngineReady",
       {"False", "DockerAuthError", "a"}},
      {"kubelet ok",
       updateNuvraAgentKubeletReady(std::nullopt, false, kNone),
       "NuvraAgentKubeletReady",
       {"True", "KubeletRunning", "Kubelet is running"}},
      {"kubelet started",
       updateNuvraAgentKubeletReady(std::nullopt, true, kNone),
       "NuvraAgentKubeletReady",
       {"Unknown", "KubeletStarted", "Kubelet started successfuly"}},
      {"kubelet repeated",
       updateNuvraAgentKubeletReady(updateNuvraAgentKubeletReady(std::nullopt, true, kNone), true,
                                    kNone),
       "NuvraAgentKubeletReady",
       {"False", "KubeletStarted", "Kubelet repeated restart"}},
      {"kubelet error",
       updateNuvraAgentKubeletReady(std::nullopt, true, E("k")),
       "NuvraAgentKubeletReady",
       {"False", "KubeletStartError", "k"}},
      {"kubernetes ok",
       updateNuvraAgentKubernetesReady(std::nullopt, kNone),
       "NuvraAgentKubernetesReady",
       {"True", "KubernetesRunning", "Kubernetes is running"}},
      {"kubernetes error",
       updateNuvraAgentKubernetesReady(std::nullopt, E("pods")),
       "NuvraAgentKubernetesReady",
       {"False", "KubernetesStartError", "pods"}},
      {"packages all",
       updateNuvraAgentOptionalPackagesInstalled(std::nullopt, true, ""),
       "NuvraAgentOptionalPackagesInstalled",
       {"True", "AllInstalled", "All optional packages installed"}},
      {"packages missing",
       updateNuvraAgentOptionalPackagesInstalled(std::nullopt, false, "nfs-common;jq"),
       "NuvraAgentOptionalPackagesInstalled",
       {"False", "nfs-common;jq", "Some of optional packages were not installed"}},
      {"packages false without names",
       updateNuvraAgentOptionalPackagesInstalled(std::nullopt, false, ""),
       "NuvraAgentOptionalPackagesInstalled",
       {"False", "", "Some of optional packages were not installed"}},
      {"seeder instance ok",
       updateNuvraSeederInstanceReady(std::nullopt, kNone, kNone),
       "NuvraSeederInstanceReady",
       {"True", "SeederRunning", "Seeder is running"}},
      {"seeder instance first",
       updateNuvraSeederInstanceReady(std::nullopt, E("1"), kNone),
       "NuvraSeederInstanceReady",
       {"False", "SeederInstanceSetupError", "1"}},
      {"seeder instance second",
       updateNuvraSeederInstanceReady(std::nullopt, kNone, E("2")),
       "NuvraSeederInstanceReady",
       {"False", "SeederInstanceSetupError", "2"}},
      {"store ok",
       updateNuvraSeederSecretStoreReady(std::nullopt, kNone, kNone),
       "NuvraSeederSecretStoreReady",
       {"True", "SecretStoreOk", "Secret store is running and accessible"}},
      {"store server",
       updateNuvraSeederSecretStoreReady(std::nullopt, E("srv"), kNone),
       "NuvraSeederSecretStoreReady",
       {"False", "SecretStoreServerError", "srv"}},
      {"store access",
       updateNuvraSeederSecretStoreReady(std::nullopt, kNone, E("acc")),
       "NuvraSeederSecretStoreReady",
       {"False", "SecretStoreAccessError", "acc"}},
      {"seeder agent ok",
       updateNuvraSeederAgentReady(std::nullopt, false, kNone, kNone, kNone),
       "NuvraSeederAgentReady",
       {"True", "NuvraAgentRunning", "Nuvra agent is running"}},
      {"seeder agent started",
       updateNuvraSeederAgentReady(std::nullopt, true, kNone, kNone, kNone),
       "NuvraSeederAgentReady",
       {"Unknown", "NuvraAgentStarted", "Nuvra agent started successfuly"}},
      {"seeder agent repeated",
       updateNuvraSeederAgentReady(
           updateNuvraSeederAgentReady(std::nullopt, true, kNone, kNone, kNone), true, kNone, kNone,
           kNone),
       "NuvraSeederAgentReady",
       {"False", "NuvraAgentStarted", "Nuvra agent repeated restart"}},
      {"seeder agent check",
       updateNuvraSeederAgentReady(std::nullopt, false, E("c"), kNone, kNone),
       "NuvraSeederAgentReady",
       {"False", "NuvraAgentCheckError", "c"}},
      {"seeder agent setup",
       updateNuvraSeederAgentReady(std::nullopt, false, kNone, E("s"), kNone),
       "NuvraSeederAgentReady",
       {"False", "NuvraAgentSetupError", "s"}},
      {"seeder agent restart",
       updateNuvraSeederAgentReady(std::nullopt, true, kNone, kNone, E("r")),
       "NuvraSeederAgentReady",
       {"False", "NuvraAgentRestartError", "r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCondition(c.got, c.type, c.want);
  }
}

// The exported updates go through a registry (the process-wide one unless
// given another): a type is absent until its first update, then keeps its
// record between cycles.
TEST(RegistryTest, ExportedUpdatesAndSnapshot) {
  // The registry keeps a reference to this clock, so the clock is declared first and destroyed
  // last.
  SteppingClock clock;
  ConditionRegistry reg(clock);
  EXPECT_FALSE(reg.Get("NuvraAgentKubeletReady").has_value());
  EXPECT_FALSE(reg.Get("NuvraAgentReady").has_value());

  // The five updates take readings 1 to 5. The kubelet goes Unknown at 1, False at 2 and True at
  // 5, while Kubernetes is set at 3 and the instance at 4.
  UpdateNuvraAgentKubeletReady(true, kNone, reg);
  UpdateNuvraAgentKubeletReady(true, kNone, reg);
  UpdateNuvraAgentKubernetesReady(E("no pods"), reg);
  UpdateNuvraAgentInstanceReady("a", "a", kNone, kNone, kNone, reg);
  UpdateNuvraAgentKubeletReady(false, kNone, reg);

  auto kubelet = reg.Get("NuvraAgentKubeletReady");
  // ASSERT ends the test here if the record is absent, before the lines below dereference the
  // optional.
  ASSERT_TRUE(kubelet.has_value());
  ExpectCondition(*kubelet, "NuvraAgentKubeletReady",
                  {"True", "KubeletRunning", "Kubelet is running"});
  EXPECT_EQ(kubelet->LastHeartbeatTime, SteppingClock::At(5));
  // The transition is 5 because the status was "False" since reading 2. Updates of other types in
  // between take readings but leave this record alone.
  EXPECT_EQ(kubelet->LastTransitionTime, SteppingClock::At(5));

  std::vector<NuvraCondition> snap = reg.Snapshot();
  std::vector<std::string> types;
  for (const auto& c : snap) types.push_back(c.Type);
  // Sorted by type and not by update order: the instance was updated after Kubernetes yet comes
  // first. NuvraAgentReady had no update, so it is missing rather than listed as unknown.
  EXPECT_EQ(types, (std::vector<std::string>{"NuvraAgentInstanceReady", "NuvraAgentKubeletReady",
                                             "NuvraAgentKubernetesReady"}));
  // The snapshot is a copy: later updates do not reach it.
  UpdateNuvraAgentKubernetesReady(kNone, reg);
  // Index 2 is Kubernetes in the sorted list above. The copy keeps the failure from reading 3,
  // while the registry already holds the good result from reading 6.
  EXPECT_EQ(snap[2].Status, "False");
  EXPECT_EQ(reg.Get("NuvraAgentKubernetesReady")->Status, "True");
  // A type that no update touches keeps its old heartbeat.
  EXPECT_EQ(reg.Get("NuvraAgentInstanceReady")->LastHeartbeatTime, SteppingClock::At(4));
}

// Checks the default clock by bracketing the update between two system clock readings. The bounds
// also guard precision: a time cut to whole seconds, say 10.4 down to 10, would fall below the
// first reading.
TEST(ClockTest, WallClockIsUtcNanoseconds) {
  auto before = std::chrono::system_clock::now();
  NuvraCondition c = updateNuvraAgentKubernetesReady(std::nullopt, kNone);
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(c.LastHeartbeatTime, before);
  EXPECT_LE(c.LastHeartbeatTime, after);
}

}  // namespace
}  // namespace nuvra::conditions
